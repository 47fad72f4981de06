"""Characterisation: measured data and the exchange files instruments write,
least-squares fits of one stack or of several samples together."""
