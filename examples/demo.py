"""The demo of `make demo`: what the library can do so far."""
import kova_tofcam_native as kova

print(f"kova-tofcam {kova.__version__}")
