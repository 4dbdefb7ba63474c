"""What the project's tools share: processes as /proc tells of them, owner
marks, the terminal saved and put back, the far end of a serial line and
its lines shown, the virtual serial line, free ports."""
