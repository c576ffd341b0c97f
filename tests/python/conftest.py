import signal

import pytest

from s3_fixtures import MotoProcess, make_test_certificates, provision, store_tool

# The suite's workers meet SIGHUP as a closed terminal sends it. A runner
# started under nohup hands every process SIGHUP ignored, and a worker
# rightly keeps ignoring a signal it inherited so: the tests that close a
# worker's terminal would then test nohup instead.
if signal.getsignal(signal.SIGHUP) == signal.SIG_IGN:
    signal.signal(signal.SIGHUP, signal.SIG_DFL)


@pytest.fixture(scope="session")
def s3_http():
    """moto on plain HTTP with signatures checked; yields an S3Server."""
    moto = MotoProcess()
    try:
        yield provision(f"http://127.0.0.1:{moto.port}", None)
    finally:
        moto.close()


@pytest.fixture(scope="session")
def s3_https(tmp_path_factory):
    """moto on HTTPS with a certificate trusted only through its CA file."""
    ca, cert, key = make_test_certificates(tmp_path_factory.mktemp("tls"))
    moto = MotoProcess(cert, key)
    try:
        yield provision(f"https://127.0.0.1:{moto.port}", str(ca))
    finally:
        moto.close()


@pytest.fixture(scope="session")
def vorn_store_tool():
    tool = store_tool()
    if tool is None or not tool.exists():
        pytest.skip("C++ peer tool vorn_store_tool is not built (./scripts/test builds it; or set VORN_STORE_TOOL)")
    return tool
