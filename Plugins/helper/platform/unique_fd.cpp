// Transport placeholder.
