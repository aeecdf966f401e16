import pytest

import korvane

PROTOCOLS = [korvane.ProtocolType.Binary, korvane.ProtocolType.Compact, korvane.ProtocolType.JSON]


@pytest.fixture
def parse():
    """Parses IDL text with a fresh ThriftParser and returns the parser."""

    def _parse(text):
        parser = korvane.ThriftParser()
        parser.parse(text)
        return parser

    return _parse


@pytest.fixture(params=PROTOCOLS, ids=["binary", "compact", "json"])
def proto(request):
    return request.param
