"""Spectra of stacks as named quantities (R_s@45, psi@70, m12@65/30) and
their derivatives by chosen parameters, and the instrument models that
average them: the ground that fitting, design and tolerance analysis share."""
