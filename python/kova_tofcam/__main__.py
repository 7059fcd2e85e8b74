import sys

from kova_tofcam.cli import main

sys.exit(main())
