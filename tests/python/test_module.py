import re

import kova_tofcam_native as kova


def test_module_identity():
    assert kova.__doc__ == "Python bindings for the libkovatofcam library"
    assert re.fullmatch(r"\d+\.\d+\.\d+", kova.__version__)
