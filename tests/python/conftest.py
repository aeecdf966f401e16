import pytest

import korvane


@pytest.fixture
def parse():
    """Parses IDL text with a fresh ThriftParser and returns the parser."""

    def _parse(text):
        parser = korvane.ThriftParser()
        parser.parse(text)
        return parser

    return _parse
