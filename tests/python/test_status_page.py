"""The status page in a real browser (Debian's chromium, headless, driven by
Selenium through chromium-driver) during a slow run of the master with
--status, and the pool's status_url and status() from Python.

Skipped, with the reason, where chromium, its driver or Selenium is
missing (scripts/deps.sh installs them).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest

from conftest import BIN, RUN_LIMIT, place_example_input, wait_for


def _chromium():
    for name in ("chromium", "chromium-browser"):
        if shutil.which(name):
            return shutil.which(name)
    return None


def _browser(profile):
    """A headless chromium as root may run it: no sandbox, nothing of its
    own fetched from the network, a new empty profile."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("python3-selenium is not installed")
    if _chromium() is None:
        pytest.skip("chromium is not installed")
    driver_path = shutil.which("chromedriver")
    if driver_path is None:
        pytest.skip("chromium-driver is not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = _chromium()
    for argument in (
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        "--disable-dev-shm-usage",
        f"--user-data-dir={profile}",
    ):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(driver_path), options=options)


def _children(pid):
    """Pids of the live children of `pid`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        if fields[0] != "Z" and int(fields[1]) == pid:
            found.append(int(entry.name))
    return found


class _Master:
    """The master with --status on `vm`, its standard error read as it
    comes."""

    def __init__(self, vm, directory, options, env):
        directory.mkdir(parents=True, exist_ok=True)
        place_example_input(directory)
        self.process = subprocess.Popen(
            [str(BIN / "master"), *options],
            cwd=directory,
            env=vm.env(TORVO_OUT=str(directory / "out"), **env),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.err = []
        self.url = None
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stderr:
            text = line.decode(errors="replace")
            self.err.append(text)
            if text.startswith("status page: "):
                self.url = text.split(": ", 1)[1].strip()

    def finish(self):
        out, _ = self.process.communicate(timeout=RUN_LIMIT)
        self._reader.join(10)
        return self.process.returncode, out


def _text(browser, element_id):
    from selenium.webdriver.common.by import By

    return browser.find_element(By.ID, element_id).text


def _states(browser):
    from selenium.webdriver.common.by import By

    return [e.get_attribute("data-state") for e in browser.find_elements(By.CSS_SELECTOR, ".w")]


def test_the_page_follows_a_slow_run_with_a_killed_worker(vm, tmp):
    profile = tempfile.mkdtemp(prefix="chromium.")
    browser = _browser(profile)
    master = None
    try:
        # 8 individuals on 2 workers, 4 s each: a run of some 20 s.
        master = _Master(
            vm, tmp / "watched", ["--status", "127.0.0.1:0", "-n", "2"], {"TORVO_DELAY_MS": "4000"}
        )
        assert wait_for(lambda: master.url is not None, 30), "".join(master.err)
        browser.get(master.url)
        # The run's workers and hosts, kept up to date without a reload.
        assert wait_for(lambda: _text(browser, "n-workers") == "2", 20), browser.page_source[:2000]
        assert _text(browser, "n-hosts") == "1"
        assert wait_for(lambda: len(_states(browser)) == 2, 20)
        assert wait_for(lambda: int(_text(browser, "c-done")) > 0, 30)
        first = int(_text(browser, "c-done"))
        assert wait_for(lambda: int(_text(browser, "c-done")) > first, 30)

        # A worker killed: it is lost, then replaced by a new task.
        workers = _children(vm.daemon.pid)
        assert workers, "no worker task found"
        os.kill(workers[0], signal.SIGKILL)

        def events():
            from selenium.webdriver.common.by import By

            return [
                e.get_attribute("data-kind")
                for e in browser.find_elements(By.CSS_SELECTOR, "#events li")
            ]

        assert wait_for(lambda: "replaced" in _states(browser), 30), _states(browser)
        kinds = events()
        # Newest first: the replacement is told after the loss.
        assert "lost" in kinds and "replaced" in kinds, kinds
        assert kinds.index("replaced") < kinds.index("lost"), kinds
        assert _text(browser, "c-lost") == "1"
        assert _text(browser, "c-replaced") == "1"
        # Two workers alive still, one more task shown as replaced.
        assert wait_for(lambda: len(_states(browser)) == 3, 20)
        assert _text(browser, "n-workers") == "2"

        # Without the token, or with another, the page shows nothing of the run.
        bare = master.url.split("?", 1)[0]
        for address in (bare, bare + "?token=" + "0" * 32):
            browser.get(address)
            body = browser.find_element("tag name", "body").text
            assert "forbidden" in body
            for secret in ("torvo", "workers", "done"):
                assert secret not in body, body
        status, out = master.finish()
        assert status == 0, "".join(master.err)
        assert out
    finally:
        if master is not None and master.process.poll() is None:
            master.process.kill()
            master.process.wait()
        browser.quit()
        shutil.rmtree(profile, ignore_errors=True)


# Run in a process of its own: a process that had a private virtual
# machine (the other tests') reaches no other kind, and makes its own again
# under the same directory.
_POOL_SCRIPT = r"""
import json, sys, urllib.error, urllib.request
import numpy as np
import communicate
torvo = sys.argv[1]
with communicate.Pool(program=torvo, workers=2, vm="private", status="127.0.0.1:0") as pool:
    url = pool.status_url
    assert url.startswith("http://127.0.0.1:") and "?token=" in url, url
    Y = pool.evaluate(np.tile([1000.0, 1.0], (6, 10)))
    assert Y.shape[0] == 6
    local = pool.status()
    assert local["jobs"]["done"] == 6, local
    assert [w["state"] for w in local["workers"]] == ["idle", "idle"], local
    assert sum(w["jobs_done"] for w in local["workers"]) == 6, local
    # The same over HTTP, with the token as a bearer.
    token = url.split("token=", 1)[1]
    base = url.split("?", 1)[0]
    request = urllib.request.Request(base + "api/status",
                                     headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(request, timeout=30) as answer:
        remote = json.loads(answer.read())
    assert remote["jobs"] == local["jobs"], (remote, local)
    assert [w["task"] for w in remote["workers"]] == [w["task"] for w in local["workers"]]
    try:
        urllib.request.urlopen(base + "api/status", timeout=30)
        raise AssertionError("answered without the token")
    except urllib.error.HTTPError as refused:
        assert refused.code == 403, refused.code
assert pool.status_url is None and pool.status() is None
with communicate.Pool(program=torvo, workers=1, vm="private") as plain:
    assert plain.status_url is None and plain.status() is None
print("ok")
"""


def test_a_pool_tells_its_status_with_and_without_http(tmp):
    env = dict(os.environ, TMPDIR=str(tmp), PVM_ALLOW_ROOT="1", TORVO_OUT=str(tmp / "out"))
    done = subprocess.run(
        [sys.executable, "-c", _POOL_SCRIPT, str(BIN / "torvo")],
        cwd=tmp,
        env=env,
        capture_output=True,
        timeout=RUN_LIMIT,
        check=False,
    )
    err = done.stderr.decode(errors="replace")
    assert done.returncode == 0, err
    assert done.stdout == b"ok\n", err
    assert err.startswith("status page: http://127.0.0.1:"), err
