"""Apache Thrift's Python library (Debian python3-thrift) as a test peer:
classes generated at test time from the test's own IDL."""

import importlib
import subprocess
import sys


def generate(idl_text, directory, name="peer"):
    """Compiles `idl_text` with `thrift --gen py` into `directory` and
    returns the generated `ttypes` and `constants` package of `name`."""
    idl = directory / f"{name}.thrift"
    idl.write_text(idl_text)
    subprocess.run(["thrift", "--gen", "py", "-out", str(directory), str(idl)], check=True)
    sys.path.insert(0, str(directory))
    try:
        importlib.invalidate_caches()
        return importlib.import_module(f"{name}.ttypes"), importlib.import_module(name)
    finally:
        sys.path.remove(str(directory))


def encode(obj, accelerated=False):
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TTransport

    buf = TTransport.TMemoryBuffer()
    factory = TBinaryProtocol.TBinaryProtocolAccelerated if accelerated else TBinaryProtocol.TBinaryProtocol
    obj.write(factory(buf))
    return buf.getvalue()


def decode(cls, data, accelerated=False):
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TTransport

    factory = TBinaryProtocol.TBinaryProtocolAccelerated if accelerated else TBinaryProtocol.TBinaryProtocol
    obj = cls()
    obj.read(factory(TTransport.TMemoryBuffer(data)))
    return obj


def generate_files(idl_path, directory, include_dirs=()):
    """Compiles an IDL file and everything it includes (`thrift --gen py -r`)
    into `directory`; returns a function that imports a generated module
    by name ("pkg.ttypes")."""
    command = ["thrift", "--gen", "py", "-r", "-out", str(directory)]
    for folder in include_dirs:
        command += ["-I", str(folder)]
    subprocess.run(command + [str(idl_path)], check=True)

    def load(module):
        sys.path.insert(0, str(directory))
        try:
            importlib.invalidate_caches()
            return importlib.import_module(module)
        finally:
            sys.path.remove(str(directory))

    return load

