"""Arrays in, arrays out: the native kernels' calls (quantities inside the
stack, batches), the loader of the specified module, and the conventions
every route shares."""
