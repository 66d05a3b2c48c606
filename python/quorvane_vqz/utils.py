"""Stand-in for the toolkit's utility module: probes, conversions and the MMdnn bridge."""
