"""Game program around the _tavrin search engine."""
