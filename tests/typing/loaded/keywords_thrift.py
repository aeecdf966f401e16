# As orders_thrift.py, for an IDL file with fields named like Python keywords.
import pathlib
import sys

import korvane

IDL = pathlib.Path(__file__).resolve().parents[2] / "python" / "idl" / "keywords" / "keywords.thrift"
sys.modules[__name__] = korvane.load(IDL, module_name=__name__)
