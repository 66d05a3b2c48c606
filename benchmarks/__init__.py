"""Model generators and the benchmark runner; not part of the installed package."""
