"""Python bindings for the libkovatofcam library"""

__version__: str
