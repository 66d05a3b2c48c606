"""Stand-in for the toolkit package that provides the representative dataset."""
