"""Engine-side services of the package that the native core calls back into."""
