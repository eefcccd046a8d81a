"""Helpers of the Python suites: servers under test, the stores behind them,
token minting, the stub OIDC provider, the proof drivers and the browser
pages. Importing the package imports none of them."""
