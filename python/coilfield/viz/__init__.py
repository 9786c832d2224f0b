"""Pictures of fields and coils (matplotlib is imported here only)."""
