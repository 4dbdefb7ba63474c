"""The board kit: the emulated boards, their images and the program's runs on
them. Its one entry is __main__.py (python3 -m board)."""
