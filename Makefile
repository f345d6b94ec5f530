# Set-up commands for a fresh machine: `make test` and `make demo`.
# Everything Python lives in .venv, made with CPython 3.13.

find_python = $(firstword $(foreach p,python3.13 $(wildcard $(HOME)/.pyenv/versions/3.13*/bin/python3.13) /usr/local/bin/python3.13 /usr/bin/python3.13,$(shell $(p) -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1 && echo $(p))))
PYTHON ?= $(call find_python)
VENV := .venv
PY := $(VENV)/bin/python
CPP_BUILD := build/cpp

.PHONY: all install test test-cpp test-py demo clean

all: install

$(PY):
	@test -n "$(PYTHON)" || { echo "CPython 3.13 not found: install it or pass PYTHON=/path/to/python3.13" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)

$(VENV)/.tools: requirements-test.txt | $(PY)
	$(PY) -m pip install -q -r requirements-test.txt
	touch $@

install: $(VENV)/.tools
	$(PY) -m pip install -q .

test: install test-cpp test-py

test-cpp:
	cmake -S . -B $(CPP_BUILD) -DTAVRIN_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(CPP_BUILD) -j 2
	ctest --test-dir $(CPP_BUILD) --output-on-failure

test-py:
	$(PY) -m pytest

# One self-play game at a modest depth; its AI data stays in build/ so the
# demo leaves nothing in the home directory.
demo: install
	$(PY) -m tavrin selfplay --games 1 --depth 4 --show --ai-data build/demo/ai_data.bin

clean:
	rm -rf build $(VENV)
