"""Stand-in for `python -m pip install` in the private Python.

Installs wheels from a simple package index (the `--index-url` argument, else PIP_INDEX_URL)
or from direct wheel addresses: it reads <index>/<project>/, takes the first link to a wheel
of the pinned version, proves the "#sha256=" of the link and unpacks the wheel into
<python>/lib/site-packages. Standard library only. Steered by the environment:
  STANDIN_RECORD=<file>   append one JSON line per run
  STANDIN_FAIL=pip:<what>,...  with what one of
    fail      print 1000 bytes and exit 1
    garbage   print bytes that are not text and exit 1
    endless   print lines without end
"""
import hashlib
import io
import json
import os
import re
import sys
import urllib.parse
import urllib.request
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITE = os.path.join(ROOT, "lib", "site-packages")


def faults():
    out = set()
    for item in os.environ.get("STANDIN_FAIL", "").split(","):
        if item.startswith("pip:"):
            out.add(item[4:])
    return out


def record(**kw):
    path = os.environ.get("STANDIN_RECORD")
    if not path:
        return
    line = json.dumps(dict(role="pip", pid=os.getpid(), event="start", argv=sys.argv[1:],
                           no_user_site=sys.flags.no_user_site, ignore_environment=sys.flags.ignore_environment, **kw))
    with open(path, "a") as f:
        f.write(line + "\n")


def fetch(url):
    with urllib.request.urlopen(url, timeout=30) as r:
        return r.read()


def install_wheel(url, data):
    frag = urllib.parse.urlparse(url).fragment
    if frag.startswith("sha256=") and hashlib.sha256(data).hexdigest() != frag[7:]:
        raise SystemExit("ERROR: THESE PACKAGES DO NOT MATCH THE HASHES: " + url.split("#")[0])
    os.makedirs(SITE, exist_ok=True)
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        for name in z.namelist():
            if name.startswith("/") or ".." in name.split("/"):
                raise SystemExit("ERROR: bad wheel entry " + name)
        z.extractall(SITE)


def from_index(index, req):
    name, _, version = req.partition("==")
    project = re.sub(r"[-_.]+", "-", name).lower()
    page = fetch(index.rstrip("/") + "/" + project + "/").decode("utf-8", "replace")
    for href in re.findall(r'href="([^"]+)"', page):
        file = href.split("#")[0].rsplit("/", 1)[-1]
        if file.endswith(".whl") and (not version or "-" + version.replace("+", "%2B") + "-" in file
                                      or "-" + version + "-" in file):
            url = urllib.parse.urljoin(index.rstrip("/") + "/" + project + "/", href)
            return url
    raise SystemExit("ERROR: No matching distribution found for " + req)


def main():
    args = sys.argv[1:]
    record()
    f = faults()
    if "endless" in f:
        while True:
            print("Collecting more " * 8, flush=True)
    if "garbage" in f:
        sys.stdout.buffer.write(bytes(range(256)) * 8)
        sys.stdout.flush()
        return 1
    if "fail" in f:
        print("E" * 999, flush=True)
        return 1
    if not args or args[0] != "install":
        print("ERROR: unknown command", file=sys.stderr)
        return 2
    index = os.environ.get("PIP_INDEX_URL", "")
    reqs = []
    rest = args[1:]
    i = 0
    while i < len(rest):
        a = rest[i]
        if a == "--index-url":
            index = rest[i + 1]
            i += 2
            continue
        if not a.startswith("-"):
            reqs.append(a)
        i += 1
    for req in reqs:
        if "://" in req:
            url = req
        elif index:
            url = from_index(index, req)
        else:
            print("ERROR: no package index for " + req, file=sys.stderr)
            return 1
        try:
            install_wheel(url, fetch(url.split("#")[0]))
        except OSError as e:
            print("ERROR: could not fetch %s: %s" % (req, e), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
