"""The user services' fake hosts, served by the fake portal's server.

The portal (tests/peers/school/fake_portal.py) hands every request whose
Host is one of HOSTS to handle(); requests are logged and the control file
is read there. Control keys used here:

  notice          the body of /notice.json (text), or absent for the default
  notice_status   its status (default 200)
  sso_reply       the body of /sso/marrowby/issue (text), or absent: a
                  consumption address for the posted "next"
  sso_status      its status (default 200)
  translate_status / mymemory_status   make a provider fail with that status
  mymemory_quota  answer quotaFinished true

Generic endpoints on service.test for the fetch's own tests (besides the
portal's /test/body and /test/redirect):
  /test/status?code=N              an empty answer with that status
  /test/cookie                     sets a cookie
  /test/echo                       the Cookie header it got, as JSON
"""

import json
import urllib.parse

FORUM = "forum.test"
FORUM_SECOND = "forum.xn--fiqs8s"
TRANSLATE = "translate.test"
MYMEMORY = "mymemory.test"
SERVICE = "service.test"
HOSTS = {FORUM, FORUM_SECOND, TRANSLATE, MYMEMORY, SERVICE}

DEFAULT_NOTICE = {"id": 42, "title": "Welcome back", "content": "Classes resume on Monday."}

# The forum's page: it follows the app's theme message and reports it to its
# own origin, and carries the links the navigation rules are tested with.
FORUM_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Forum</title>
<style>body{font-family:sans-serif;padding:20px}a{display:block;margin:6px 0}</style></head><body>
<h1>School forum</h1><p id="theme">theme: none</p>
<a id="same" target="_blank" href="https://forum.test/t/2">A forum topic in a new window</a>
<a id="foreign" target="_blank" href="https://other.test/outside">A page outside the forum</a>
<a id="leak" target="_blank" href="https://other.test/outside?token=secret">A link carrying a token</a>
<a id="mail" href="mailto:someone@other.test">Mail</a>
<a id="download" href="/download">A file</a>
<iframe src="https://other.test/frame" width="200" height="40"></iframe>
<script>
window.addEventListener("message", function (e) {
  if (e.origin !== location.origin || !e.data || e.data.type !== "marrowby-theme") return;
  document.getElementById("theme").textContent = "theme: " + e.data.theme;
  fetch("/report?theme=" + encodeURIComponent(e.data.theme));
});
</script></body></html>"""


def _query(handler):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(handler.path).query, keep_blank_values=True)


def _get(query, key, default=""):
    return (query.get(key) or [default])[0]


def _forum(handler, path, body, control, host):
    if path == "/sso/marrowby/issue" and handler.command == "POST" and host == FORUM:
        status = control.get("sso_status", 200)
        reply = control.get("sso_reply")
        if reply is None:
            try:
                nxt = json.loads(body.decode("utf-8")).get("next", "/")
            except ValueError:
                nxt = "/"
            reply = json.dumps({"url": "https://forum.test/sso/consume?token=tok-1&next="
                                + urllib.parse.quote(nxt, safe="")})
        if status in (301, 302):
            return handler.redirect("https://forum.test/elsewhere")
        return handler.send(status, reply, "application/json")
    if path == "/sso/consume":
        nxt = _get(_query(handler), "next", "/")
        return handler.redirect(nxt, [("Set-Cookie", "forum_session=signed-in; Path=/; Secure; HttpOnly")])
    if path == "/download":
        return handler.send(200, b"\x00\x01binary", "application/octet-stream",
                            [("Content-Disposition", "attachment; filename=file.bin")])
    if path == "/report":
        return handler.send(204, b"", None)
    if path == "/dropped":  # the connection ends before any answer
        handler.close_connection = True
        return None
    return handler.send(200, FORUM_PAGE)


def _translate(handler, path, control):
    status = control.get("translate_status", 200)
    if path != "/translate_a/single" or status != 200:
        return handler.send(status if status != 200 else 404, "failed", "text/plain")
    q = _query(handler)
    text = _get(q, "q")
    reply = [[["[" + _get(q, "tl") + "] " + text, text, None, None, 10]], None, "en"]
    return handler.send(200, json.dumps(reply), "application/json; charset=utf-8")


def _mymemory(handler, path, control):
    status = control.get("mymemory_status", 200)
    if path != "/get" or status != 200:
        return handler.send(status if status != 200 else 404, "failed", "text/plain")
    q = _query(handler)
    text = _get(q, "q")
    # The provider answers with character references, as MyMemory does.
    translated = "<" + _get(q, "langpair") + "> " + text.replace("&", "&amp;").replace("'", "&#39;")
    reply = {"responseData": {"translatedText": translated, "detectedLanguage": "en"},
             "quotaFinished": bool(control.get("mymemory_quota")), "responseStatus": 200}
    return handler.send(200, json.dumps(reply), "application/json; charset=utf-8")


def _service(handler, path, control):
    q = _query(handler)
    if path == "/notice.json":
        notice = control.get("notice")
        if notice is None:
            notice = json.dumps(DEFAULT_NOTICE)
        return handler.send(control.get("notice_status", 200), notice, "application/json")
    if path in ("/test/body", "/test/redirect"):
        return handler.test_endpoint(path, q)  # the portal's own generic endpoints
    if path == "/test/status":
        return handler.send(int(_get(q, "code", "200")), b"", None)
    if path == "/test/cookie":
        return handler.send(200, b"set", "text/plain", [("Set-Cookie", "tracker=1; Path=/; Secure")])
    if path == "/test/echo":
        return handler.send(200, json.dumps({"cookie": handler.headers.get("Cookie")}), "application/json")
    return handler.send(404, "not found", "text/plain")


def handle(handler, path, body, control):
    """Answers a request to one of HOSTS; False when the host is not ours."""
    host = handler.headers.get("Host", "").split(":")[0].lower()
    if host not in HOSTS:
        return False
    if host in (FORUM, FORUM_SECOND):
        _forum(handler, path, body, control, host)
    elif host == TRANSLATE:
        _translate(handler, path, control)
    elif host == MYMEMORY:
        _mymemory(handler, path, control)
    else:
        _service(handler, path, control)
    return True
