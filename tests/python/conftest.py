# The package's own fixtures: emulator, app_info, client.
pytest_plugins = ["tarvo_push.testing"]
