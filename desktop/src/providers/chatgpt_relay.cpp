/*
 * Supplies both ends of a ChatGPT browser sign-in. One half fills the ports, store path and link
 * prefix into a Python script that runs the login and relays the browser's callback to it. The
 * other half answers a single HTTP connection from C++ with a fixed page and tells its caller
 * whether to go on serving. The halves share no state, but both treat /auth/callback as the
 * address the browser returns to.
 */
#include "providers/chatgpt_relay.h"

#include "providers/loopback_request.h"
#include "providers/plan_text.h"

#include <array>

namespace zephlin::providers {
namespace {

// The script replaces print before the login starts, so the state in the printed link is known
// when a callback arrives. The listener thread must also start first, because login_chatgpt blocks
// the main thread. A callback whose state does not begin with the captured one gets a 400. The
// lock lets one callback through, and later ones are told the sign-in is already there. Accepted
// requests are passed on byte for byte, then copied both ways by two threads. At the end the token
// store is printed as one line after STORE_MARKER.
constexpr std::string_view relay_script = R"RELAY(import builtins
import json
import socket
import threading
import time
import urllib.parse

from langchain_openai.chatgpt_oauth import login_chatgpt

CALLBACK_PATH = "/auth/callback"
AUTHORIZE_PREFIX = __AUTHORIZE_PREFIX__
RELAY_PORT = __RELAY_PORT__
LOOPBACK_PORT = __LOOPBACK_PORT__
STORE_PATH = __STORE_PATH__
STORE_MARKER = "ZEPHLIN_CHATGPT_STORE="
STYLE = ("<style>body{margin:0;min-height:100vh;display:grid;place-items:center;"
         "font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;background:#f6f7f9;color:#1f2328}"
         "main{max-width:440px;margin:24px;padding:32px;border:1px solid #d8dee4;border-radius:12px;background:#fff}"
         "h1{font-size:22px;line-height:1.25;margin:0 0 12px}p{font-size:15px;line-height:1.5;margin:0;color:#57606a}"
         "@media (prefers-color-scheme: dark){body{background:#0d1117;color:#e6edf3}"
         "main{background:#161b22;border-color:#30363d}p{color:#9da7b3}}</style>")

captured = []
received = threading.Event()
claim = threading.Lock()
plain_print = builtins.print


def capturing_print(*values, **options):
    # The login function prints its authorization link; its state tells a fresh callback from a
    # stale one.
    for word in " ".join(str(value) for value in values).split():
        if not captured and word.startswith(AUTHORIZE_PREFIX):
            states = urllib.parse.parse_qs(urllib.parse.urlsplit(word).query).get("state")
            if states:
                captured.append(states[0])
    plain_print(*values, **options)


builtins.print = capturing_print


def answer(conn, status, heading, message):
    body = ("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" + heading
            + "</title>" + STYLE + "</head><body><main><h1>" + heading + "</h1><p>" + message
            + "</p></main></body></html>").encode("utf-8")
    head = ("HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\n"
            + "Content-Length: " + str(len(body)) + "\r\nCache-Control: no-store\r\n"
            + "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n").encode("ascii")
    try:
        conn.sendall(head + body)
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    finally:
        conn.close()


def already_signed_in(conn):
    answer(conn, "200 OK", "Zephlin already has this sign-in", "You can close this tab and go back to Zephlin.")


def copy(source, target):
    try:
        while True:
            chunk = source.recv(65536)
            if not chunk:
                break
            target.sendall(chunk)
    except OSError:
        pass
    for end in (source, target):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn):
    conn.settimeout(60)
    data = b""
    while b"\r\n" not in data and len(data) < 16384:
        try:
            chunk = conn.recv(4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    if not data:
        conn.close()
        return
    words = data.split(b"\r\n", 1)[0].decode("latin-1").split()
    target = urllib.parse.urlsplit(words[1] if len(words) > 1 else "/")
    query = urllib.parse.parse_qs(target.query)
    callback = target.path == CALLBACK_PATH and ("code" in query or "error" in query)
    state = query.get("state", [""])[0]
    if callback and captured and not state.startswith(captured[0]):
        answer(conn, "400 Bad Request", "This sign-in link is out of date",
               "Zephlin started a newer sign-in. Finish it in the newest tab Zephlin opened, or close this one.")
        return
    if callback:
        with claim:
            first = not received.is_set()
            received.set()
        if not first:
            already_signed_in(conn)
            return
    started = time.monotonic()
    while True:
        try:
            upstream = socket.create_connection(("127.0.0.1", LOOPBACK_PORT), timeout=10)
            break
        except OSError:
            if received.is_set():
                already_signed_in(conn)
                return
            if time.monotonic() - started > 5:
                answer(conn, "503 Service Unavailable", "This sign-in has ended",
                       "Zephlin stopped waiting for it. Start the sign-in again from Zephlin.")
                return
            time.sleep(0.1)
    conn.settimeout(None)
    upstream.settimeout(None)
    try:
        upstream.sendall(data)
    except OSError:
        conn.close()
        upstream.close()
        return
    threading.Thread(target=copy, args=(conn, upstream), daemon=True).start()
    threading.Thread(target=copy, args=(upstream, conn), daemon=True).start()


def listen():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("0.0.0.0", RELAY_PORT))
    server.listen(8)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


threading.Thread(target=listen, daemon=True).start()
login_chatgpt(open_browser=False, port=LOOPBACK_PORT, timeout=900)
with open(STORE_PATH, encoding="utf-8") as store_file:
    store = json.load(store_file)
if not (isinstance(store, dict) and (store.get("access_token") or store.get("token"))):
    raise SystemExit("the sign-in finished but left no token behind")
plain_print(STORE_MARKER + json.dumps(store, separators=(",", ":"), ensure_ascii=True), flush=True)
)RELAY";

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends. `from` must not be empty, as an empty search matches at every
// position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Writes the value as a Python string literal with its quotes, which is why the placeholders in
// the script stand without any. The path C:\a becomes "C:\\a", so Python does not read the
// backslash as the start of an escape.
std::string python_string(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

constexpr std::string_view signed_in_heading = "Zephlin is signed in to ChatGPT";
// The same heading as the script's 503 page, so both ends describe an ended sign-in alike.
constexpr std::string_view ended_heading = "This sign-in has ended";

}  // namespace

std::string chatgpt_relay_script(std::uint16_t relay_port, std::uint16_t loopback_port, std::string_view store_path,
                                 std::string_view authorize_prefix) {
    std::string script(relay_script);
    // Ports go in as bare digits and become Python integers; the path and the prefix go through
    // python_string. A placeholder added to the script needs its own line here, or Python meets it
    // as an undefined name.
    replace_all(script, "__RELAY_PORT__", std::to_string(relay_port));
    replace_all(script, "__LOOPBACK_PORT__", std::to_string(loopback_port));
    replace_all(script, "__STORE_PATH__", python_string(store_path));
    replace_all(script, "__AUTHORIZE_PREFIX__", python_string(authorize_prefix));
    return script;
}

// Serves one request and returns false only for /cancel, which tells the caller to stop. `ended`
// changes the page shown for a callback, not the status or the return value. Results of the socket
// calls are dropped on purpose: a browser that has gone away does not change the answer to the
// caller.
bool answer_loopback_request(net::Socket connection, bool ended) {
    (void)connection.set_nonblocking(false);
    (void)connection.set_timeouts(std::chrono::seconds(2), std::chrono::seconds(2));
    std::string collected;
    std::array<char, 2048> buffer{};
    // Only the request line is needed, so reading stops at the first line break. It also stops at
    // the size limit, at the end of input, and on an error or timeout. The whole collected text is
    // searched each time, so a line break split over two reads is still found. The limit is tested
    // before a read, so the text can exceed it by less than one buffer.
    while (collected.find("\r\n") == std::string::npos && collected.size() < max_answerer_request_bytes) {
        auto got = connection.read(buffer.data(), buffer.size());
        if (!got || *got == 0) break;
        collected.append(buffer.data(), *got);
    }
    const std::string path = parse_answerer_request_line(collected).path;

    // These defaults are the answer for other paths: a 404 with an empty body, after which serving
    // continues.
    std::string status = "404 Not Found";
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    bool keep_serving = true;
    if (path == "/cancel") {
        status = "200 OK";
        body = "Login cancelled";
        keep_serving = false;
    } else if (path == "/auth/callback") {
        status = "200 OK";
        type = "text/html; charset=utf-8";
        // The callback is recognised by its path alone; this function does not check whether the
        // sign-in worked. The caller's `ended` decides between the page that says to start again
        // and the one that confirms the sign-in.
        body = ended ? answer_page(ended_heading, {"Zephlin stopped waiting for it. Start the sign-in again from Zephlin."},
                                   PageStyle::desktop)
                     : answer_page(signed_in_heading,
                                   {"This tab isn't needed. You can close it and go back to Zephlin.",
                                    "To use a different ChatGPT account, sign in again from Zephlin."},
                                   PageStyle::desktop);
    }
    // Content-Length is the size in bytes, which is what std::string counts for UTF-8. The policy
    // blocks everything but inline styles, so a page that needs a script, image or font would need
    // a change here. No-referrer keeps the callback address, which can carry a sign-in code, out
    // of later requests, and no-store keeps the page out of caches.
    const std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                             "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: "
                             "nosniff\r\nContent-Security-Policy: default-src 'none'; style-src "
                             "'unsafe-inline'\r\nConnection: close\r\n\r\n";
    (void)connection.write_all(head + body);
    // Ends the sending side only, so the browser sees the end of the answer while this side can
    // still read.
    connection.shutdown_write();
    (void)connection.set_timeouts(std::chrono::milliseconds(500), std::chrono::seconds(2));
    // Reads and discards the rest of the request, such as headers left after the request line.
    // Closing a socket with unread input can reset the connection and lose the answer before the
    // browser has shown it. The loop ends when the browser closes or when a read passes the
    // shorter timeout set above.
    for (;;) {
        auto got = connection.read(buffer.data(), buffer.size());
        if (!got || *got == 0) break;
    }
    return keep_serving;
}

}  // namespace zephlin::providers
