"""A small JSON-RPC client for tests, over one keep-alive HTTP connection.

    client = RpcClient(port, cookie_path=node.cookie_path())
    client.call("help", "stop")            # positional parameters
    client.call("help", command="stop")    # named parameters
    client.uptime()                        # the same as client.call("uptime")
    client.batch([("uptime", []), ("help", ["stop"])])  # reply objects, in order
    client.wallet("my wallet").getwalletinfo()  # on "/wallet/my%20wallet"

Credentials come from the cookie file (read on every request, so a restarted
node's new cookie is picked up; once the file is gone the last one read is
used) or from a user and password. A reply with an
error raises RpcError carrying its code, message and the HTTP status; an
HTTP failure without a JSON-RPC reply raises HttpError. raw() sends any
method, path, headers and body and returns the status, headers and body as
they came, for tests of the transport itself.
"""

import base64
import http.client
import itertools
import json
import urllib.parse


class HttpError(Exception):
    """An HTTP reply that carries no JSON-RPC answer."""

    def __init__(self, status, body, headers):
        super().__init__(f"HTTP {status}: {body!r}")
        self.status = status
        self.body = body
        self.headers = headers


class RpcError(Exception):
    """A JSON-RPC error object: code and message."""

    def __init__(self, code, message, status=None):
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message
        self.status = status


def read_cookie(path):
    with open(path, "r", encoding="utf-8") as f:
        return f.readline().rstrip("\n")


def basic_auth(user_password):
    return "Basic " + base64.b64encode(user_password.encode("utf-8")).decode("ascii")


class RpcClient:
    def __init__(self, port, host="127.0.0.1", user=None, password=None, cookie_path=None,
                 uri="/", timeout=30):
        if cookie_path is None and user is None:
            raise ValueError("give a cookie path or a user and password")
        self.host = host
        self.port = port
        self.user = user
        self.password = password
        self.cookie_path = cookie_path
        self.uri = uri
        self.timeout = timeout
        self._ids = itertools.count()
        self._conn = None
        self._last_cookie = None

    def credentials(self):
        if self.cookie_path is not None:
            try:
                self._last_cookie = read_cookie(self.cookie_path)
            except FileNotFoundError:
                if self._last_cookie is None:
                    raise
            return self._last_cookie
        return f"{self.user}:{self.password}"

    def close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def raw(self, method="POST", path=None, body=b"", headers=None, auth=True):
        """Sends one request; returns (status, headers as a dict with lower-case
        names, body bytes). With auth, the Authorization header is added unless
        the given headers hold one."""
        all_headers = {"Content-Type": "application/json"}
        if auth:
            all_headers["Authorization"] = basic_auth(self.credentials())
        all_headers.update(headers or {})
        if isinstance(body, str):
            body = body.encode("utf-8")
        for attempt in range(2):
            if self._conn is None:
                self._conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
            try:
                self._conn.request(method, path or self.uri, body=body, headers=all_headers)
                response = self._conn.getresponse()
                data = response.read()
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                # A keep-alive connection the server closed: one fresh try.
                self.close()
                if attempt == 1:
                    raise
                continue
            reply_headers = {k.lower(): v for k, v in response.getheaders()}
            if reply_headers.get("connection", "").lower() == "close":
                self.close()
            return response.status, reply_headers, data
        raise AssertionError("unreachable")

    def _post(self, payload, path=None):
        status, headers, data = self.raw(path=path, body=json.dumps(payload))
        try:
            reply = json.loads(data.decode("utf-8"))
        except ValueError:
            raise HttpError(status, data, headers)
        return status, reply

    def call(self, method, *args, **named):
        return self.call_on(None, method, *args, **named)

    def call_on(self, path, method, *args, **named):
        """call() on another path than the client's own (None: its own)."""
        if args and named:
            raise ValueError("positional or named parameters, not both")
        request_id = next(self._ids)
        payload = {"version": "1.1", "method": method, "params": named if named else list(args),
                   "id": request_id}
        status, reply = self._post(payload, path)
        if not isinstance(reply, dict):
            raise HttpError(status, reply, {})
        if reply.get("error") is not None:
            error = reply["error"]
            raise RpcError(error["code"], error["message"], status)
        if status != 200 or reply.get("id") != request_id:
            raise HttpError(status, reply, {})
        return reply["result"]

    def batch(self, calls, path=None):
        """calls: (method, params) or (method, params, id) tuples, or ready
        request objects (dicts, or anything JSON), sent on `path` (None: the
        client's own). Returns the reply list."""
        payload = []
        for call in calls:
            if isinstance(call, tuple):
                method, params = call[0], call[1]
                request_id = call[2] if len(call) > 2 else next(self._ids)
                payload.append({"method": method, "params": params, "id": request_id})
            else:
                payload.append(call)
        status, reply = self._post(payload, path)
        if status != 200 or not isinstance(reply, list):
            raise HttpError(status, reply, {})
        return reply

    def wallet(self, name):
        """The same client on the endpoint of the wallet `name` ("/wallet/" and
        the name percent-encoded), over the same connection."""
        return _Endpoint(self, "/wallet/" + urllib.parse.quote(name, safe=""))

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *args, **named: self.call(name, *args, **named)


class _Endpoint:
    """A client's calls on another URI path."""

    def __init__(self, client, path):
        self.client = client
        self.path = path

    def call(self, method, *args, **named):
        return self.client.call_on(self.path, method, *args, **named)

    def batch(self, calls):
        return self.client.batch(calls, self.path)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *args, **named: self.call(name, *args, **named)


def expect_error(fn, code, message=None, status=None):
    """Calls fn, which must fail with RpcError `code` (and, when given, that
    exact message and HTTP status). Returns the error."""
    try:
        fn()
    except RpcError as e:
        if e.code != code:
            raise AssertionError(f"code {e.code}, wanted {code}: {e.message!r}")
        if message is not None and e.message != message:
            raise AssertionError(f"message {e.message!r}, wanted {message!r}")
        if status is not None and e.status != status:
            raise AssertionError(f"status {e.status}, wanted {status}")
        return e
    raise AssertionError(f"no error {code}")
