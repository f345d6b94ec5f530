"""Game program around the _tavrin search engine: play, self-play and analysis of Reversi positions."""
