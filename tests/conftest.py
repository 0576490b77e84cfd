import pytest

from zarvel_rs import _core_parallel


@pytest.fixture(scope="session")
def core():
    return _core_parallel
