"""The version of the package, the same as the library it is built with."""
__version__ = "1.0.0"
