#!/usr/bin/env python3
"""The Windows program end to end under Wine, against nginx on 127.0.0.1.

Releases are published by the Linux publisher of the Linux build (its
development root CA issues the server's certificate, its development release
key signs); vexa.exe carries that root and key. The program runs in the Wine
prefix of the Windows build, whose user profile receives the installation
(C:\\users\\<user>\\dorlamenko\\Vexa\\VEXA) and whose current-user ROOT store
receives the root certificate.

Environment: VEXA_SOURCE_DIR, VEXA_LINUX_BUILD, VEXA_WINDOWS_BUILD, VEXA_WINE64,
WINEPREFIX (with WINEDEBUG and WINEDLLOVERRIDES as ctest sets them).
"""
import filecmp
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform"))
from winhttp_server import free_port, start_nginx  # noqa: E402

SOURCE = os.environ["VEXA_SOURCE_DIR"]
LINUX_BUILD = os.environ["VEXA_LINUX_BUILD"]
WINDOWS_BUILD = os.environ["VEXA_WINDOWS_BUILD"]
WINE = os.environ["VEXA_WINE64"]
PREFIX = os.environ["WINEPREFIX"]
WORK = os.path.join(WINDOWS_BUILD, "program-flow")
PUBLISH = os.path.join(LINUX_BUILD, "tools", "publish", "vexa-publish")
RELEASE_KEY = os.path.join(LINUX_BUILD, "dev-release-key", "release.key")
ROOT_CA = os.path.join(LINUX_BUILD, "dev-ca", "root_ca.crt")
SLOW_RATE = 4 * 1024 * 1024  # bytes per second for files named slow*


def thumbprint():
    out = subprocess.run(["openssl", "x509", "-in", ROOT_CA, "-noout", "-fingerprint", "-sha1"],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().split("=")[1].replace(":", "")


def windows_user():
    users = os.path.join(PREFIX, "drive_c", "users")
    return next(u for u in sorted(os.listdir(users)) if u not in ("Public", "public"))


class Nginx:
    """nginx over HTTPS serving the site, with a log that shows ranges and
    conditions, and files named slow* at a limited rate (so a run can be
    killed in the middle of one)."""

    def __init__(self, site, folder):
        self.folder = folder
        self.port = free_port()
        subprocess.run([os.path.join(SOURCE, "tools", "dev-ca", "issue-server-cert.sh"),
                        os.path.dirname(ROOT_CA), folder], check=True, capture_output=True)
        start_nginx(folder, f"""
    server {{
        listen 127.0.0.1:{self.port} ssl http2;
        ssl_certificate {folder}/server.crt;
        ssl_certificate_key {folder}/server.key;
        root {site};
        location / {{ try_files $uri =404; }}
        location ~ /slow[^/]*$ {{ limit_rate {SLOW_RATE}; }}
    }}""", self.port, "$request_method $request_uri $status $body_bytes_sent "
                    "range=$http_range if-match=$http_if_match")
        self.base = f"https://localhost:{self.port}/"

    def log_lines(self):
        with open(os.path.join(self.folder, "access.log")) as log:
            return log.read().splitlines()

    def stop(self):
        try:
            with open(os.path.join(self.folder, "nginx.pid")) as pid:
                os.kill(int(pid.read()), signal.SIGQUIT)
        except (OSError, ValueError):
            pass


class ProgramFlow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        for folder in ("release/data", "site", "download", "nginx"):
            os.makedirs(os.path.join(WORK, folder))
        cls.release = os.path.join(WORK, "release")
        cls.site = os.path.join(WORK, "site")
        cls.nginx = Nginx(cls.site, os.path.join(WORK, "nginx"))
        cls.thumbprint = thumbprint()
        cls.installation = os.path.join(PREFIX, "drive_c", "users", windows_user(),
                                        "dorlamenko", "Vexa", "VEXA")
        shutil.rmtree(os.path.dirname(cls.installation), ignore_errors=True)
        cls.forget_root()
        assert not cls.root_in_store(), "the development root stays in the prefix's store"
        cls.version = 0
        cls.published = 0

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()

    @classmethod
    def forget_root(cls):
        # A wineserver of an earlier run that is still shutting down can
        # lose the change: asked again until the store no longer has it.
        for _ in range(10):
            subprocess.run([WINE, "reg", "delete",
                            "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\"
                            + cls.thumbprint, "/f"], capture_output=True)
            if not cls.root_in_store():
                return
            time.sleep(1)

    @classmethod
    def root_in_store(cls):
        listed = subprocess.run([WINE, "reg", "query",
                                 "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates"],
                                capture_output=True, text=True, encoding="utf-8", errors="replace").stdout
        return cls.thumbprint.upper() in listed.upper()

    def publish(self, *extra, version=None, key=RELEASE_KEY):
        if version is None:
            ProgramFlow.version += 1
            version = ProgramFlow.version
        ProgramFlow.published += 1
        args = [PUBLISH, "--release", self.release, "--site", self.site, "--version", str(version),
                "--version-text", f"{version}.0", "--base-url", self.nginx.base,
                "--package", f"pkg{ProgramFlow.published}", "--force"]
        if key:
            args += ["--sign-key", key]
        subprocess.run(args + list(extra), check=True, capture_output=True)

    def write(self, relative, data):
        path = os.path.join(self.release, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)

    def run_program(self, program, *args, env=None, background=False):
        environment = dict(os.environ, VEXA_UPDATE_CHECK_URL=self.nginx.base
                           + "update_check/update_info.php", **(env or {}))
        command = [WINE, program, *args]
        cwd = os.path.join(WORK, "download")
        if background:
            return subprocess.Popen(command, cwd=cwd, env=environment, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, encoding="utf-8", errors="replace")
        return subprocess.run(command, cwd=cwd, env=environment, capture_output=True, text=True,
                              encoding="utf-8", errors="replace", timeout=240)

    def setup_program(self):
        path = os.path.join(WORK, "download", "vexa_setup.exe")
        shutil.copy(os.path.join(WINDOWS_BUILD, "vexa.exe"), path)
        return path

    def kx(self):
        return os.path.join(self.installation, "KX.exe")

    def assert_installed_is_release(self):
        for folder, _, files in os.walk(self.release):
            for name in files:
                relative = os.path.relpath(os.path.join(folder, name), self.release)
                installed = os.path.join(self.installation, relative)
                self.assertTrue(filecmp.cmp(os.path.join(folder, name), installed, shallow=False),
                                relative)

    @staticmethod
    def wait_until(condition, seconds=30):
        deadline = time.time() + seconds
        while not condition() and time.time() < deadline:
            time.sleep(0.1)

    def requests_since(self, count):
        return self.nginx.log_lines()[count:]

    def test_windows_program(self):
        # The release: the Windows program as KX.exe, the Windows stand-ins.
        shutil.copy(os.path.join(WINDOWS_BUILD, "vexa.exe"), os.path.join(self.release, "KX.exe"))
        for name in ("OstrelKX.exe", "ZOVovED.exe"):
            shutil.copy(os.path.join(WINDOWS_BUILD, name), os.path.join(self.release, name))
        self.write("data/quotes.csv", b"symbol,price\r\nVXA,10.00\r\n")
        self.write("data/charts.bin", os.urandom(300000))
        self.publish()
        setup = self.setup_program()

        with self.subTest("the user's interface language, UTF-8 into a pipe"):
            # Wine takes the interface language from the locale variables.
            for locale, start in (("zh_CN.UTF-8", "用法：vexa_setup.exe [选项]"),
                                  ("en_US.UTF-8", "Usage: vexa_setup.exe [options]")):
                r = self.run_program(setup, "--help", env={"LC_ALL": locale})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith(start), r.stdout[:200])

        with self.subTest("the root certificate only for its thumbprint"):
            r = self.run_program(setup, "--accept-agreement", "--trust-root=" + "00" * 20)
            self.assertEqual(r.returncode, 4, r.stderr)
            self.assertFalse(self.root_in_store())
            self.assertFalse(os.path.exists(self.installation))

        with self.subTest("first installation"):
            r = self.run_program(setup, "--accept-agreement", "--trust-root=" + self.thumbprint)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("[vexa] installed version 1.0 into C:/users/", r.stderr)
            self.assertTrue(self.root_in_store())
            self.assert_installed_is_release()
            self.assertTrue(os.path.exists(os.path.join(self.installation, "setup-args.txt")))

        with self.subTest("the running main application blocks a new installation"):
            app = self.run_program(os.path.join(self.installation, "OstrelKX.exe"),
                                   env={"VEXA_STANDIN_STAY": "30"}, background=True)
            try:
                time.sleep(2)
                r = self.run_program(setup, "--accept-agreement")
                self.assertEqual(r.returncode, 6, r.stderr)
                self.assertIn("[Vexa reminder] Vexa is running", r.stderr)
            finally:
                app.kill()
                app.wait()

        with self.subTest("update through KX.exe, byte for byte, one request per file"):
            with open(os.path.join(self.release, "data/charts.bin"), "r+b") as f:
                f.seek(150000)
                f.write(b"charts 2.0")
            self.write("docs/whatsnew.txt", b"new in 2.0\r\n")
            self.publish()
            before = len(self.nginx.log_lines())
            r = self.run_program(self.kx(), "--yes")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("[vexa] installed version 2.0 into ", r.stderr)
            self.assert_installed_is_release()
            # The files themselves (packed), not the list's evidence.
            files = [line for line in self.requests_since(before)
                     if line.startswith("GET /pkg2/") and "/file.lst" not in line]
            fetched = sorted(line.split()[1] for line in files)
            # The user the application wrote into custom.xml (the stand-in
            # ran above) is named to the server.
            self.assertIn("uid=demo_investor ", self.requests_since(before)[0])
            self.assertEqual(fetched, ["/pkg2/data/charts.bin.gz", "/pkg2/docs/whatsnew.txt.gz"],
                             files)

        with self.subTest("killed, then Ctrl+C, in a large file: the next run resumes it"):
            self.write("data/slow-history.bin", os.urandom(12 * 1024 * 1024))
            self.publish()
            before = len(self.nginx.log_lines())
            partial = os.path.join(self.installation, "tmp", "data", "slow-history.bin.gz")
            slow_gets = lambda: [line for line in self.nginx.log_lines()[before:]  # noqa: E731
                                 if line.startswith("GET ") and "/slow-history.bin.gz " in line]
            run = self.run_program(self.kx(), "--yes", background=True)
            deadline = time.time() + 60
            while time.time() < deadline:
                if os.path.exists(partial) and os.path.getsize(partial) >= 3 * 1024 * 1024:
                    break
                time.sleep(0.05)
            run.send_signal(signal.SIGKILL)
            run.communicate()
            self.wait_until(lambda: len(slow_gets()) == 1)
            self.assertGreaterEqual(os.path.getsize(partial), 3 * 1024 * 1024)
            # Ctrl+C (Wine turns SIGINT into the console's event) ends the
            # next run as the kill did, and says so.
            run = self.run_program(self.kx(), "--yes", background=True)
            deadline = time.time() + 60
            while time.time() < deadline and os.path.getsize(partial) < 6 * 1024 * 1024:
                time.sleep(0.05)
            run.send_signal(signal.SIGINT)
            _, err = run.communicate(timeout=60)
            self.assertEqual(run.returncode, 130, err)
            # nginx logs a request once its connection is gone.
            self.wait_until(lambda: len(slow_gets()) == 2)
            self.assertIn("[vexa] interrupted: what was downloaded is kept", err)
            kept = os.path.getsize(partial)
            self.assertGreaterEqual(kept, 6 * 1024 * 1024)
            self.assertLess(kept, 12 * 1024 * 1024)
            resumed_from = len(self.nginx.log_lines())
            r = self.run_program(self.kx(), "--yes")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assert_installed_is_release()
            # The size and tag asked first (HEAD), then one ranged GET.
            asked = [line for line in self.requests_since(resumed_from)
                     if line.startswith("GET ") and "/slow-history.bin.gz " in line]
            self.assertEqual(len(asked), 1, asked)
            method, _, status, sent, range_, condition = asked[0].split(" ")
            self.assertEqual(status, "206", asked)
            self.assertTrue(range_.startswith("range=bytes="), asked)
            self.assertNotEqual(condition, "if-match=-", asked)
            self.assertLess(int(sent), 12 * 1024 * 1024 - kept + 65536, asked)

        with self.subTest("a program in use is renamed aside and replaced"):
            with open(os.path.join(self.release, "OstrelKX.exe"), "ab") as f:
                f.write(b"\0version 4 of the application\0")
            self.publish()
            app = self.run_program(os.path.join(self.installation, "OstrelKX.exe"),
                                   env={"VEXA_STANDIN_STAY": "30"}, background=True)
            try:
                time.sleep(2)
                r = self.run_program(self.kx(), "--yes")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_installed_is_release()
                aside = [n for n in os.listdir(self.installation) if ".vexa-old" in n]
                self.assertEqual(len(aside), 1, os.listdir(self.installation))
            finally:
                app.kill()
                app.wait()
            # Once nothing runs it, a later run removes the old program.
            deadline = time.time() + 30
            while aside and time.time() < deadline:
                self.run_program(self.kx(), "--yes")
                aside = [n for n in os.listdir(self.installation) if ".vexa-old" in n]
            self.assertEqual(aside, [])

        with self.subTest("refused releases leave the installation untouched"):
            other_key = os.path.join(WORK, "other.key")
            subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", other_key],
                           check=True, capture_output=True)
            installed_list = open(os.path.join(self.installation, "file.lst"), "rb").read()
            installed = ProgramFlow.version
            self.write("data/quotes.csv", b"symbol,price\r\nVXA,99.00\r\n")
            cases = [
                ("unsigned", dict(key=None, version=installed + 1), ()),
                ("signed by another key", dict(key=other_key, version=installed + 1), ()),
                ("an older signed list offered as new", dict(version=installed + 1), ()),
                # (An expired release is refused by the rules the Windows unit
                # tests run; the publisher signs none that is already expired.)
                ("a list changed after signing", dict(version=installed + 1), ()),
            ]
            for name, how, extra in cases:
                self.publish(*extra, **how)
                if name.startswith("an older"):
                    # The version answer names the first release's list.
                    answer = os.path.join(self.site, "update_check", "update_info.php")
                    with open(answer) as f:
                        text = f.read()
                    with open(answer, "w") as f:
                        f.write(re.sub(r"pkg\d+", "pkg1", text))
                if name.startswith("a list changed"):
                    listed = os.path.join(self.site, f"pkg{ProgramFlow.published}", "file.lst")
                    with open(listed, "ab") as f:
                        f.write(b"00000000000000000000000000000000,1,data/planted.exe\n")
                    # Clients ask for the packed list.
                    with open(listed, "rb") as f, gzip.open(listed + ".gz", "wb") as packed:
                        packed.write(f.read())
                r = self.run_program(self.kx(), "--yes",
                                     env={"VEXA_STANDIN_STAY": "0"})
                self.assertIn(r.returncode, (29,), f"{name}: {r.stderr}")
                with open(os.path.join(self.installation, "file.lst"), "rb") as listed:
                    self.assertEqual(listed.read(), installed_list, name)
                with open(os.path.join(self.installation, "data/quotes.csv"), "rb") as q:
                    self.assertEqual(q.read(), b"symbol,price\r\nVXA,10.00\r\n", name)

        with self.subTest("a folder another account may change is refused"):
            shared = os.path.join(WORK, "shared")
            os.makedirs(shared)
            os.chmod(shared, 0o777)  # Wine shows it as writable by Everyone
            r = self.run_program(setup, "--accept-agreement",
                                 "--dir=Z:" + shared.replace("/", "\\"))
            self.assertEqual(r.returncode, 8, r.stderr)
            self.assertIn("another account", r.stderr)
            self.assertEqual(os.listdir(shared), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
