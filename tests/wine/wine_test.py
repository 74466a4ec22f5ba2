#!/usr/bin/env python3
"""The Windows executable under Wine, from an installation folder of its own.

Usage: wine_test.py path/to/QuorvelEPOSPrinter.exe  (resources/ beside it, as built)

Runs, in one fresh Wine prefix (WINEDEBUG=-all, no display), from an
installation folder whose name mixes Latin accents, a Greek letter and a blank
("Caisse Zo\u00e9 \u03a9"), as a shop PC's folders often are; the program must
use that very folder and create nothing beside it (a narrow Windows call would
read the name through the ANSI code page, cp1252 here, as "Caisse Zo\u00c3\u00a9 \u00ce\u00a9"):
  1. a server run whose certificate cannot be written: plain HTTP, the home
     page, a native ePOS job printed byte-exact to a fake printer on loopback;
  2. --regen-cert: a new certificate, trusted through certutil; key.pem's
     restricted access as far as Wine shows it;
  3. a server run with that certificate: TLS verified against cert.pem, the same
     job byte-exact again, the certificate download; then a --service run,
     ended from outside by taskkill;
  4. a crash (QUORVEL_PRINT_WIDTH=abc): crash.log in the installation folder;
  5. --install and --uninstall, each to the end with status 0, its summary
     line and the log lines of the Windows path; with a stand-in for each of
     Windows' tools (certutil, schtasks, netsh, tasklist, taskkill) planted in
     the executable's folder and in the current directory, none of which may
     run: the tools are started from the system folder by their full path;
  6. --regen-cert with QUORVEL_CERT_HOSTS naming a CJK or an accented host:
     the generation fails, the log line says so in valid UTF-8 naming it, the
     printed line says no new certificate could be made, and the pair stays as
     it was.
Afterwards quorvel.log must be valid UTF-8 throughout, and the temporary folder
must hold the installation folder alone (besides the Wine prefix).

What Wine 8 can and cannot prove here:
  - IsUserAnAdmin answers true, so every elevated branch runs.
  - schtasks /Create /XML answers 0 and stores the task under
    C:\\windows\\system32\\tasks (keeping little of the definition); /Query is
    unsupported and answers 0, so the task always counts as existing; /Run and
    /End answer without starting or ending anything; /Delete removes the task.
    So the test proves the UTF-16 definition file was parsed (its description
    and URI are stored) and removed afterwards, and that the task is created by
    install and gone after uninstall; not its command, triggers or principal,
    nor that Windows would boot it.
  - netsh advfirewall and certutil -addstore are stubs answering 0: the test
    proves the commands ran and their status was logged, nothing about a rule
    or the root store.
  - tasklist prints nothing, so uninstall finds no running copy to stop and
    never reaches taskkill; the test itself ends the --service run with
    taskkill, as uninstall would on Windows. The parsing of tasklist's output
    is left to the native tests.
  - Wine stores no access lists: it maps the one a file is created with onto
    the file's Unix mode. The key's mode (nothing for "other", unlike
    cert.pem) proves an explicit list without Everyone or Users was given at
    creation, not that exactly SYSTEM and Administrators hold it.
Prints one line per check and closes with "N passed, N failed"; exit status 0
only when every check passed.
"""

import http.client
import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

RUN_TIMEOUT = 180  # seconds for one host-mode run (includes Wine's own start)
SERVER_START_TIMEOUT = 120

# --- the job printed in both server runs ------------------------------------

ENVELOPE = (
    '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
    '<epos-print xmlns="http://www.epson-pos.com/schemas/2011/03/epos-print">'
    '<text align="right">Total 9.99</text>'
    '<text type="order">Order 0001</text>'
    '<text>Caf\u00e9</text>'
    '<image width="16" height="2" align="center">8A8A/w==</image>'
    '<feed line="2"/>'
    '<cut type="feed"/>'
    '</epos-print></s:Body></s:Envelope>'
).encode('utf-8')

STYLE = '1b2100 1b2100 1b2100 1b7b00 1d6200 1b4500 1b2d00 1b4d00 1b61{} 1d4200'
# With QUORVEL_PRINT_WIDTH=32 the 16-dot picture gets one white byte each side.
EXPECTED_JOB = bytes.fromhex(' '.join([
    STYLE.format('01'), '1b7400', '4f726465722030303031', '0a',          # "Order 0001" centred
    STYLE.format('00'),                                                # style reset
    STYLE.format('02'), '546f74616c20392e3939', '0a',                  # "Total 9.99"
    STYLE.format('00'), '436166 82', '0a',                             # "Caf" + e-acute in CP437
    '1d763000 0400 0200', '00f00f00', '0000ff00',                     # GS v 0, 4 bytes x 2 rows
    '0a0a',                                                            # feed line=2
    '0a0a0a0a 1d5600',                                                 # cut
]))

SUCCESS_ENVELOPE = (
    b'<?xml version="1.0" encoding="UTF-8"?>'
    b'<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
    b'<s:Body><response success="true" code="0"/></s:Body></s:Envelope>'
)

# --- results ----------------------------------------------------------------

passed = 0
failed = 0


def check(ok, what, detail=''):
    global passed, failed
    if ok:
        passed += 1
        print(f'ok    {what}', flush=True)
    else:
        failed += 1
        print(f'FAIL  {what}' + (f'\n      {detail}' if detail else ''), flush=True)
    return ok


# --- fake printer -------------------------------------------------------------

class FakePrinter:
    """Accepts connections on ip:9100 and keeps what each one sent until EOF."""

    def __init__(self):
        self.jobs = []
        self.cond = threading.Condition()
        for _ in range(50):
            self.ip = f'127.{random.randint(64, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}'
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                sock.bind((self.ip, 9100))
                break
            except OSError:
                sock.close()
        else:
            raise RuntimeError('no free loopback address for the fake printer')
        sock.listen(8)
        self.sock = sock
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        data = b''
        with conn:
            conn.settimeout(30)
            try:
                while chunk := conn.recv(65536):
                    data += chunk
            except OSError:
                pass
        with self.cond:
            self.jobs.append(data)
            self.cond.notify_all()

    def wait_job(self, count, timeout=30):
        with self.cond:
            self.cond.wait_for(lambda: len(self.jobs) >= count, timeout)
            return self.jobs[count - 1] if len(self.jobs) >= count else None


# --- Wine ---------------------------------------------------------------------

class Wine:
    def __init__(self, root):
        self.prefix = root / 'prefix'
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith('QUORVEL_') and k not in ('DISPLAY', 'WAYLAND_DISPLAY')}
        # A UTF-8 locale, so that Wine reads the Unix names and values exactly;
        # its Windows side then runs with the ANSI code page 1252.
        self.env.update(WINEPREFIX=str(self.prefix), WINEDEBUG='-all',
                        WINEDLLOVERRIDES='mscoree,mshtml=', LANG='C.UTF-8', LC_ALL='C.UTF-8')

    def boot(self):
        subprocess.run(['wine', 'wineboot', '--init'], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT,
                       check=True)
        # Until the first boot has settled, the service database stays locked and
        # schtasks /Create fails with status 1.
        subprocess.run(['wineserver', '-w'], env=self.env, timeout=RUN_TIMEOUT, check=True)

    def popen(self, exe, args, env=None, **kw):
        run_env = dict(self.env)
        run_env.update(env or {})
        return subprocess.Popen(['wine', str(exe), *args], env=run_env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)

    def run(self, exe, args, env=None, cwd=None):
        proc = self.popen(exe, args, env, cwd=cwd)
        try:
            out, err = proc.communicate(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            return None, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')
        return proc.returncode, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace')

    def shutdown(self):
        subprocess.run(['wineserver', '-k'], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


class Server:
    """One server run of the executable under Wine."""

    def __init__(self, wine, exe, env, args=()):
        self.proc = wine.popen(exe, list(args), env, start_new_session=True)
        self.out = b''
        self.err = b''
        self.stopped_cleanly = False

    def wait_serving(self, inst, before):
        """The port the run serves on, read from the first "Serving on" line its
        log gained after `before` characters; None when it ended first. Servers
        start with port 0, so no other test can take their port."""
        deadline = time.monotonic() + SERVER_START_TIMEOUT
        while time.monotonic() < deadline:
            found = re.search(r'Serving on https?://0\.0\.0\.0:(\d+)', log_text(inst)[before:])
            if found:
                return int(found.group(1))
            if self.proc.poll() is not None:
                return None
            time.sleep(0.25)
        return None

    def stop(self):
        # Ctrl+C reaches the program as Wine turns SIGINT into a console event.
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            out, err = self.proc.communicate(timeout=30)
            self.stopped_cleanly = True
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            out, err = self.proc.communicate()
        self.out, self.err = out, err
        return self.proc.returncode


def http_get(port, path, context=None):
    conn = (http.client.HTTPSConnection('localhost', port, context=context, timeout=60)
            if context else http.client.HTTPConnection('127.0.0.1', port, timeout=60))
    try:
        conn.request('GET', path)
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


def post_epos(port, context=None):
    conn = (http.client.HTTPSConnection('localhost', port, context=context, timeout=60)
            if context else http.client.HTTPConnection('127.0.0.1', port, timeout=60))
    try:
        conn.request('POST', '/cgi-bin/epos/service.cgi?devid=local_printer', body=ENVELOPE,
                     headers={'Content-Type': 'text/plain;charset=UTF-8'})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


# --- planted tools ---------------------------------------------------------------

WINDOWS_TOOLS = ('certutil', 'schtasks', 'netsh', 'tasklist', 'taskkill')

# A stand-in for a Windows tool: it leaves "<its own path>.ran" behind, so a
# run shows, and answers 0 as the real tools do on success.
PLANTED_SOURCE = r'''
#include <windows.h>

int wmain(void) {
    wchar_t path[MAX_PATH + 8];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 3;
    lstrcatW(path, L".ran");
    HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (marker == INVALID_HANDLE_VALUE) return 4;
    CloseHandle(marker);
    return 0;
}
'''


def build_planted_tool(folder):
    """The stand-in built with the cross compiler that built the executable."""
    source = folder / 'planted.c'
    source.write_text(PLANTED_SOURCE)
    exe = folder / 'planted.exe'
    subprocess.run(['x86_64-w64-mingw32-gcc', '-municode', '-O2', '-o', str(exe), str(source)],
                   check=True, timeout=120)
    return exe


def plant_tools(planted, folders):
    for folder in folders:
        for tool in WINDOWS_TOOLS:
            shutil.copy2(planted, folder / f'{tool}.exe')


def planted_runs(folders):
    return sorted(str(p) for folder in folders for p in folder.glob('*.exe.ran'))


def remove_planted(folders):
    for folder in folders:
        for tool in WINDOWS_TOOLS:
            for name in (f'{tool}.exe', f'{tool}.exe.ran'):
                (folder / name).unlink(missing_ok=True)


# --- the steps ------------------------------------------------------------------

INSTALL_FOLDER = 'Caisse Zo\u00e9 \u03a9'


def windows_path(path):
    """The Windows name Wine gives a Unix path (drive Z: is the Unix root)."""
    return 'Z:' + str(path).replace('/', '\\')


def beside(root):
    """What the temporary folder holds besides the Wine prefix."""
    return sorted(p.name for p in root.iterdir() if p.name != 'prefix')


def log_text(inst):
    path = inst / 'quorvel.log'
    return path.read_bytes().decode('utf-8', 'replace') if path.exists() else ''


def has_line(log, text):
    return text in log


def server_run(wine, exe, inst, printer, tls, job_number):
    env = {'QUORVEL_PORT': '0', 'QUORVEL_PRINT_WIDTH': '32'}
    before = log_text(inst)
    server = Server(wine, exe, env)
    try:
        port = server.wait_serving(inst, len(before))
        check(port is not None, f'{"TLS" if tls else "plain"} server serves on port {port}')
        if port is None:
            return
        context = None
        if tls:
            context = ssl.create_default_context(cafile=str(inst / 'cert.pem'))
        status, headers, body = http_get(port, '/', context)
        check(status == 200 and b'<title>Quorvel EPOS</title>' in body
              and b'Printer IP (e.g. 192.168.2.245)' in body,
              f'home page over {"https (verified against cert.pem)" if tls else "http"}',
              f'status {status}, {body[:120]!r}')
        status, body = post_epos(port, context)
        check(status == 200 and body == SUCCESS_ENVELOPE, 'native ePOS request answers the success envelope',
              f'status {status}, {body!r}')
        job = printer.wait_job(job_number)
        check(job == EXPECTED_JOB, 'the printer received the job byte-exact',
              f'got {job.hex() if job is not None else None}\n      want {EXPECTED_JOB.hex()}')
        if tls:
            status, headers, body = http_get(port, '/cert', context)
            check(status == 200 and body == (inst / 'cert.pem').read_bytes()
                  and 'quorvel-box.crt' in headers.get('Content-Disposition', ''),
                  '/cert downloads cert.pem as quorvel-box.crt', f'status {status} {headers}')
    finally:
        status = server.stop()
    log = log_text(inst)[len(before):]
    if tls:
        check(has_line(log, 'LISTENING on https://0.0.0.0:0 (TLS enabled)'), 'log: listening with TLS')
    else:
        check(has_line(log, 'ensure_certs: no cert available; starting without TLS.')
              and has_line(log, 'MIDDLEWARE SSL: NO certificate -> serving PLAIN HTTP.')
              and has_line(log, 'LISTENING on http://0.0.0.0:0 - TLS DISABLED.'),
              'log: no certificate, plain HTTP', log[-2000:])
    check(has_line(log, 'trust_cert: ') and has_line(log, f'PRINT OK -> {printer.ip}'),
          'log: trust step and PRINT OK', log[-2000:])
    check(server.stopped_cleanly and status == 0 and has_line(log, 'Server shut down cleanly.')
          and has_line(log, 'QuorvelEPOSPrinter STOPPED'),
          'Ctrl+C stops the server cleanly with status 0',
          f'status {status}, stderr tail {server.err[-800:]!r}')


def main():
    if len(sys.argv) != 2:
        print(__doc__.splitlines()[2], file=sys.stderr)
        return 2
    source_exe = Path(sys.argv[1])
    capabilities = source_exe.parent / 'resources' / 'capabilities_win.json'
    for needed in (source_exe, capabilities):
        if not needed.is_file():
            print(f'{needed} is missing: run scripts/build-windows.sh', file=sys.stderr)
            return 1
    for tool in ('wine', 'wineserver'):
        if not shutil.which(tool):
            print(f'{tool} is not installed (scripts/windows-deps.sh installs it)', file=sys.stderr)
            return 1

    root = Path(tempfile.mkdtemp(prefix='quorvel-wine-'))
    # Outside `root`, whose entries are checked: the planted tools' build and
    # the current directory of the host-mode runs.
    scratch = Path(tempfile.mkdtemp(prefix='quorvel-wine-scratch-'))
    wine = Wine(root)
    try:
        started = time.monotonic()
        wine.boot()
        print(f'Wine prefix ready in {time.monotonic() - started:.1f} s', flush=True)

        inst = root / INSTALL_FOLDER
        (inst / 'resources').mkdir(parents=True)
        exe = inst / 'QuorvelEPOSPrinter.exe'
        shutil.copy2(source_exe, exe)
        shutil.copy2(capabilities, inst / 'resources' / 'capabilities_win.json')
        printer = FakePrinter()
        (inst / 'printer_ip.txt').write_text(printer.ip + '\n')
        port = 18443  # named in the host modes' lines only; servers bind port 0

        # 1. A folder where key.pem cannot be written: no certificate, plain HTTP.
        (inst / 'key.pem').mkdir()
        server_run(wine, exe, inst, printer, tls=False, job_number=1)
        check(not (inst / 'cert.pem').exists(), 'no certificate was left half-written')
        (inst / 'key.pem').rmdir()

        # 2. --regen-cert makes the pair and trusts it.
        status, out, err = wine.run(exe, ['--regen-cert'], {'QUORVEL_PORT': str(port)})
        log = log_text(inst)
        check(status == 0 and 'Certificate regenerated and trusted on this box.\r\n' in out
              and 'IMPORTANT: every client PC must now re-trust it (https://<box-ip>/cert).' in out,
              '--regen-cert ends with status 0 and its two lines', f'status {status}\n{out}\n{err[-1500:]}')
        check((inst / 'key.pem').is_file() and (inst / 'cert.pem').is_file(), 'key.pem and cert.pem written')
        check(has_line(log, '  install dir    : ' + windows_path(inst) + '\n')
              or has_line(log, '  install dir    : ' + windows_path(inst) + '\r\n'),
              'log: the installation folder by its exact name', log[-2000:])
        check(beside(root) == [INSTALL_FOLDER], 'nothing created beside the installation folder', str(beside(root)))
        check(has_line(log, 'trust_cert: rc=0'), 'log: certutil -addstore ran (rc=0; a stub under Wine)')
        if (inst / 'key.pem').is_file():
            # Wine keeps no access lists; it maps the one given at creation onto
            # the file's mode. Entries for SYSTEM and Administrators (groups of
            # the Wine user) land in the owner's bits, and with no entry for
            # anyone else nothing lands in "other", unlike the default access
            # that cert.pem gets.
            key_mode = (inst / 'key.pem').stat().st_mode & 0o777
            cert_mode = (inst / 'cert.pem').stat().st_mode & 0o777
            check(key_mode & 0o007 == 0 and key_mode & 0o600 == 0o600 and cert_mode & 0o004,
                  'key.pem: created with an access list that grants nobody but its owners',
                  f'key.pem {key_mode:o}, cert.pem {cert_mode:o}')

        # 3. A server run with that certificate serves TLS.
        server_run(wine, exe, inst, printer, tls=True, job_number=2)

        # The headless run the boot task starts: its console hidden (Wine gives
        # it none, output going to pipes), ended from outside as uninstall does
        # on Windows. Wine's taskkill works; its tasklist, which uninstall uses
        # to find the copies, prints nothing.
        before = log_text(inst)
        server = Server(wine, exe, {'QUORVEL_PORT': '0', 'QUORVEL_PRINT_WIDTH': '32'}, ['--service'])
        try:
            serving = server.wait_serving(inst, len(before))
            status, _, body = http_get(serving, '/', ssl.create_default_context(cafile=str(inst / 'cert.pem'))) \
                if serving else (None, None, b'')
            check(status == 200 and b'<title>Quorvel EPOS</title>' in body, '--service run serves the home page')
            kill = subprocess.run(['wine', 'taskkill', '/F', '/IM', 'QuorvelEPOSPrinter.exe'], env=wine.env,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
            try:
                server.proc.wait(timeout=30)
                ended = True
            except subprocess.TimeoutExpired:
                ended = False
            check(kill.returncode == 0 and ended, 'taskkill /F ends the --service run',
                  f'taskkill {kill.returncode} {kill.stdout!r} {kill.stderr!r}')
        finally:
            if server.proc.poll() is None:
                os.killpg(server.proc.pid, signal.SIGKILL)
            server.proc.communicate()
        log = log_text(inst)[len(before):]
        check(has_line(log, '(mode=service)') and not has_line(log, 'Server shut down cleanly.'),
              'log: service banner, and nothing written once ended from outside', log[-1500:])

        # 4. A crash: the print width is no number.
        status, out, err = wine.run(exe, [], {'QUORVEL_PORT': str(port), 'QUORVEL_PRINT_WIDTH': 'abc'})
        crash = inst / 'crash.log'
        check(status == 0, 'crash run ends with status 0', f'status {status}\n{out}\n{err[-1500:]}')
        crash_text = crash.read_bytes() if crash.is_file() else b''
        check(b'\r\n' in crash_text and b'abc' in crash_text and crash_text.endswith(b'\r\n\r\n'),
              'crash.log in the installation folder, CR LF lines, entry ends with an empty line',
              repr(crash_text[-300:]))
        printed = [line for line in out.splitlines() if line.startswith('Crash log written to: ')]
        check(len(printed) == 1 and printed[0] == 'Crash log written to: ' + windows_path(inst / 'crash.log'),
              'the crash report names crash.log by its Windows path', repr(printed))
        check(has_line(log_text(inst), 'QuorvelEPOSPrinter CRASHED - unhandled exception:'),
              'log: crash line')

        # 5. --install then --uninstall, each to the end, with a stand-in for
        # each Windows tool in the executable's folder and in the current
        # directory: the first places Windows looks for a program started by
        # name. The stand-in must be seen to run when started by hand.
        planted = build_planted_tool(scratch)
        workdir = scratch / 'current directory'
        workdir.mkdir()
        planted_in = [inst, workdir]
        plant_tools(planted, planted_in)
        status, _, _ = wine.run(workdir / 'certutil.exe', [])
        check(status == 0 and planted_runs(planted_in) == [str(workdir / 'certutil.exe.ran')],
              'a planted certutil.exe leaves its marker when run by hand', str(planted_runs(planted_in)))
        (workdir / 'certutil.exe.ran').unlink(missing_ok=True)

        tasks = wine.prefix / 'drive_c' / 'windows' / 'system32' / 'tasks'
        before = log_text(inst)
        status, out, err = wine.run(exe, ['--install'], {'QUORVEL_PORT': str(port)}, cwd=workdir)
        log = log_text(inst)[len(before):]
        if '[WinError 1359]' in log:
            # Under load, Wine now and then fails to start one of its own tools
            # (CreateProcess: ERROR_INTERNAL_ERROR). The install then says
            # which step was not done, as it must; every step can be run again,
            # so it runs once more and is judged on that run.
            print('note  Wine could not start a tool (WinError 1359); --install runs once more')
            before = log_text(inst)
            status, out, err = wine.run(exe, ['--install'], {'QUORVEL_PORT': str(port)}, cwd=workdir)
            log = log_text(inst)[len(before):]
        check(status == 0 and 'Setup complete: cert generated + trusted, autostart task + firewall rule installed.\r\n' in out,
              '--install ends with status 0 and its summary line', f'status {status}\n{out}\n{err[-1500:]}')
        for line in [
            f'do_setup: admin=True frozen=True port={port}',
            "ensure_task: task 'QuorvelEPOSPrinter' exists=",
            'ensure_task: OK - boot trigger +PT1M as SYSTEM (runs with no logon)',
            f"FIREWALL: inbound TCP {port} ALLOWED (rule 'QuorvelEPOSPrinter')",
            'trust_cert: rc=0',
            'do_setup: service started via task (SYSTEM, headless background)',
            'QuorvelEPOSPrinter STOPPED',
        ]:
            check(has_line(log, line), f'install log: {line}', log[-3000:])
        stored = tasks / 'QuorvelEPOSPrinter'
        stored_text = stored.read_bytes().decode('utf-8', 'replace') if stored.is_file() else ''
        # Wine keeps the description, the URI and the settings it knows; the
        # Exec action comes back empty, so command and arguments cannot be seen.
        check('<Description>Quorvel EPOS Printer - local print middleware (long-running service).</Description>'
              in stored_text and '<URI>\\QuorvelEPOSPrinter</URI>' in stored_text,
              'the task definition was read by Wine\'s Task Scheduler and stored', stored_text[:600])
        leftovers = list(wine.prefix.rglob('QuorvelEPOSPrinter-task.xml'))
        check(not leftovers, 'the temporary task definition was removed', str(leftovers))

        before = log_text(inst)
        status, out, err = wine.run(exe, ['--uninstall'], {'QUORVEL_PORT': str(port)}, cwd=workdir)
        log = log_text(inst)[len(before):]
        check(status == 0
              and out == 'Uninstall complete: app stopped, port released, autostart task + firewall rule removed.\r\n',
              '--uninstall ends with status 0 and its summary line', f'status {status}\n{out!r}\n{err[-1500:]}')
        for line in [
            'UNINSTALL: cleaning up...',
            f'UNINSTALL: service stopped - killed PID(s) none were running; port {port} released',
            'UNINSTALL: autostart task removed (rc=0)',
            f'UNINSTALL: firewall rule removed - inbound TCP {port} closed (rc=0)',
            'UNINSTALL: done - app stopped, port released, autostart + firewall rule removed.',
            'QuorvelEPOSPrinter STOPPED',
        ]:
            check(has_line(log, line), f'uninstall log: {line}', log[-3000:])
        check(not (tasks / 'QuorvelEPOSPrinter').exists(), 'the task is gone from Wine\'s task folder')
        check(planted_runs(planted_in) == [],
              'install and uninstall ran none of the tools planted beside the executable or in the current directory',
              str(planted_runs(planted_in)))
        for marker in planted_runs(planted_in):
            Path(marker).unlink()
        check(beside(root) == [INSTALL_FOLDER], 'install and uninstall created nothing beside the folder',
              str(beside(root)))

        # 6. Host names that cannot be DNS entries: the generation fails and says
        # so in UTF-8, naming the host; the pair in place stays.
        def read_pair():
            return tuple(p.read_bytes() if p.is_file() else None for p in (inst / 'key.pem', inst / 'cert.pem'))

        def read_log():
            path = inst / 'quorvel.log'
            return path.read_bytes() if path.is_file() else b''

        pair = read_pair()
        for hosts, named in (('\u6771\u4eac,frontdesk', '\u6771\u4eac'), ('caf\u00e9', 'caf\u00e9')):
            before = read_log()
            status, out, err = wine.run(exe, ['--regen-cert'], {'QUORVEL_PORT': str(port), 'QUORVEL_CERT_HOSTS': hosts},
                                        cwd=workdir)
            added = read_log()[len(before):]
            try:
                text = added.decode('utf-8')
            except UnicodeDecodeError as e:
                text = None
                check(False, f'QUORVEL_CERT_HOSTS={hosts}: the log stays valid UTF-8', f'{e}: {added[-600:]!r}')
            if text is not None:
                check(status == 0 and has_line(text, "ensure_certs: could not (re)generate certs (DNS name is not "
                                                     f"plain ASCII: '{named}').")
                      and has_line(text, 'ensure_certs: falling back to the existing cert (HTTPS preserved).'),
                      f'QUORVEL_CERT_HOSTS={hosts}: the generation fails, the log line names {named} in UTF-8',
                      f'status {status}\n{text[-1500:]}')
            check(None not in pair and read_pair() == pair,
                  f'QUORVEL_CERT_HOSTS={hosts}: the pair in place is kept')
            check(out == 'Certificate NOT regenerated (a new one could not be made: see the log); the existing '
                         'certificate was trusted again.\r\n',
                  f'QUORVEL_CERT_HOSTS={hosts}: the printed line says no new certificate could be made', repr(out))
        check(planted_runs(planted_in) == [], '--regen-cert ran none of the planted tools',
              str(planted_runs(planted_in)))
        remove_planted(planted_in)
        check((inst / 'key.pem').is_file() and (inst / 'cert.pem').is_file() and crash.is_file(),
              'uninstall leaves key, certificate and crash log in place')

        log_bytes = (inst / 'quorvel.log').read_bytes() if (inst / 'quorvel.log').exists() else b''
        check(log_bytes.count(b'\r\n') > 10 and b'\n' not in log_bytes.replace(b'\r\n', b''),
              'quorvel.log in the installation folder, every line ends in CR LF')
        try:
            log_bytes.decode('utf-8')
            valid = True
        except UnicodeDecodeError:
            valid = False
        check(valid, 'quorvel.log is valid UTF-8 throughout')
        check(beside(root) == [INSTALL_FOLDER], 'in the end, nothing beside the installation folder',
              str(beside(root)))
    finally:
        wine.shutdown()
        if os.environ.get('QUORVEL_KEEP_WINE_DIR'):
            print(f'kept {root}')
        else:
            shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(scratch, ignore_errors=True)

    print(f'{passed} passed, {failed} failed')
    return 0 if failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
