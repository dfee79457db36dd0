"""pytest fixtures for testing a push host against the local push service.
An installed package registers them with pytest (entry point pytest11);
from a source tree, add `pytest_plugins = ["tarvo_push.testing"]` to a
conftest.py.

  emulator  one tarvo-push-emulator for the session, the library pointed at it
  app_info  an AppInfo with a device id of its own per test
  client    a Client, logged out and destroyed after the test
"""

import re
from typing import Iterator

import pytest

from .client import Client
from .emulator import Emulator
from .records import AppInfo


@pytest.fixture(scope="session")
def emulator() -> Iterator[Emulator]:
    with Emulator() as running:
        # Short reconnect delays: a lost connection is back within a second.
        running.configure(reconnect_unit_ms=20)
        yield running


@pytest.fixture
def app_info(request: pytest.FixtureRequest) -> AppInfo:
    device = re.sub(r"[^A-Za-z0-9]+", "-", request.node.name)[-60:]
    return AppInfo(app_version="1.0.0", package_name="com.example.pytest",
                   app_id="1000004", app_token="pytest-token",
                   device_id=device)


@pytest.fixture
def client(emulator: Emulator) -> Iterator[Client]:
    with Client() as made:
        yield made
