"""Helpers every layer may use: argument checks, the native helpers' threads,
files written atomically, plain-text tables, the native backend's name."""
