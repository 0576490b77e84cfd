import pytest

from zarvel_rs import _core_parallel


@pytest.fixture(scope="session")
def core():
    return _core_parallel


def pytest_report_header(config):
    return f"zarvel_rs._core_parallel from {_core_parallel.__file__}"
