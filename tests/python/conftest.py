import pytest

import korvane

PROTOCOLS = [
    korvane.ProtocolType.Binary,
    korvane.ProtocolType.Compact,
    korvane.ProtocolType.JSON,
    korvane.ProtocolType.StandardCompact,
    korvane.ProtocolType.StandardJSON,
]


@pytest.fixture
def parse():
    """Parses IDL text with a fresh ThriftParser and returns the parser."""

    def _parse(text):
        parser = korvane.ThriftParser()
        parser.parse(text)
        return parser

    return _parse


PROTOCOL_IDS = ["binary", "compact", "json", "std-compact", "std-json"]


@pytest.fixture(params=PROTOCOLS, ids=PROTOCOL_IDS)
def proto(request):
    return request.param


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    """The TLS test certificates (see tls_certs.py), made once per session."""
    import tls_certs

    return tls_certs.make(tmp_path_factory.mktemp("certs"))
