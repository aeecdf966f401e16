# The pattern for type-checked use of a loaded IDL file: this module loads
# the file under its own name, and the stub korvane-stubgen writes beside it
# (orders_thrift.pyi) describes what it holds.
import pathlib
import sys

import korvane

IDL = pathlib.Path(__file__).resolve().parents[2] / "python" / "idl" / "orders" / "orders.thrift"
sys.modules[__name__] = korvane.load(IDL, module_name=__name__)
