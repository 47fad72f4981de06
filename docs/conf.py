"""Sphinx configuration of filmstack's documentation site (make docs)."""

import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
# The modules come from the build tree (make docs builds them first).
sys.path[:0] = [str(ROOT / os.environ.get("FILMSTACK_BUILD", "build")), str(ROOT / "python")]
os.environ.setdefault("MPLBACKEND", "Agg")

project = "filmstack"
author = "the filmstack developers"
copyright = "2026, the filmstack developers"

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "sphinx_copybutton",
    "sphinx_gallery.gen_gallery",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "gallery/*.py", "gallery/README.txt"]
html_theme = "pydata_sphinx_theme"
html_title = "filmstack"
html_theme_options = {"navigation_with_keys": False, "show_toc_level": 2}

autosummary_generate = True
autodoc_typehints = "none"  # the numpydoc sections carry the types
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False

sphinx_gallery_conf = {
    "examples_dirs": str(HERE / "gallery"),
    "gallery_dirs": "auto_gallery",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
}
