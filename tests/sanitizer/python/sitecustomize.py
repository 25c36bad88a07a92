"""On the import path of the Python tests that scripts/test runs under the sanitizer's preload
(and of every interpreter they start): the Python post-processor's workers start through
worker-python beside this file, which drops the preload for them. A worker caps its data size,
within which the preloaded sanitizer cannot map its memory; it runs no instrumented code anyway.
Every other program started through sys.executable keeps the preload."""

import os
import sys

if "libasan" in os.environ.get("LD_PRELOAD", ""):
    os.environ.setdefault("QV_TEST_REAL_PYTHON", sys.executable)
    sys.executable = os.path.join(os.path.dirname(os.path.abspath(__file__)), "worker-python")
