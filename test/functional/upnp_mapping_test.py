#!/usr/bin/env python3
"""UPnP port mapping against a fake internet gateway, inside a network
namespace this test makes (unshare -rn: only a loopback with multicast on
and a route for 239.0.0.0/8, so no UPnP packet leaves it). The gateway
answers the SSDP search, serves its description and the WANIPConnection
actions. The node maps its listen port to 127.0.0.1 (TCP, lease 0, the
client's description), learns 11.7.0.1 as a local address, deletes the
mapping when it stops; with -discover=0 it never asks the external address
(miniupnpc's own check of the gateway still does, once);
a refused mapping (718) is logged with its text and the node runs on;
without a gateway it says so and runs on."""

import os
import socket
import struct
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from test_framework.node import Test, check, rerun_in_namespace, wait_until

SSDP_GROUP = "239.255.255.250"
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"

# The gateway's device description, shared with the C++ test of the node
# interface's port-mapping switch.
DESCRIPTION_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                                "upnp_gateway_description.xml")


def soap_response(action, fields):
    body = "".join(f"<{k}>{v}</{k}>" for k, v in fields.items())
    return ("<?xml version=\"1.0\"?>\r\n<s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            f"<u:{action}Response xmlns:u=\"{SERVICE}\">{body}</u:{action}Response>"
            "</s:Body></s:Envelope>\r\n")


def soap_fault(code, text):
    return ("<?xml version=\"1.0\"?>\r\n<s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
            "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
            f"<errorCode>{code}</errorCode><errorDescription>{text}</errorDescription>"
            "</UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n")


def soap_fields(body):
    """The argument elements of a SOAP request, by name."""
    import re
    return dict(re.findall(r"<(New\w+)>([^<]*)</\1>", body))


class Gateway:
    """The fake gateway: SSDP on the multicast group of the namespace's
    loopback, HTTP for the description and the control actions."""

    def __init__(self, refuse_mapping=False):
        self.actions = []
        self.refuse_mapping = refuse_mapping
        with open(DESCRIPTION_FILE, encoding="utf-8") as f:
            self.description = f.read()
        self.lock = threading.Lock()
        gateway = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, text, content_type="text/xml; charset=\"utf-8\""):
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                self.close_connection = True

            def do_GET(self):
                self.reply(200, gateway.description if self.path == "/desc.xml" else "<scpd/>")

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode(errors="replace")
                action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
                fields = soap_fields(body)
                with gateway.lock:
                    gateway.actions.append((action, fields))
                if action == "GetStatusInfo":
                    self.reply(200, soap_response(action, {
                        "NewConnectionStatus": "Connected",
                        "NewLastConnectionError": "ERROR_NONE", "NewUptime": "100"}))
                elif action == "GetExternalIPAddress":
                    self.reply(200, soap_response(action, {"NewExternalIPAddress": "11.7.0.1"}))
                elif action == "AddPortMapping" and gateway.refuse_mapping:
                    self.reply(500, soap_fault(718, "ConflictInMappingEntry"))
                else:
                    self.reply(200, soap_response(action, {}))

        self.http = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.http_port = self.http.server_address[1]
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

        self.ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        self.ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ssdp.bind(("", 1900))
        membership = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP),
                                 socket.inet_aton("127.0.0.1"))
        self.ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self.ssdp.settimeout(0.2)
        self.running = True
        threading.Thread(target=self._answer_searches, daemon=True).start()

    def _answer_searches(self):
        while self.running:
            try:
                data, sender = self.ssdp.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            text = data.decode(errors="replace")
            if not text.startswith("M-SEARCH"):
                continue
            st = next((line.split(":", 1)[1].strip() for line in text.split("\r\n")
                       if line.upper().startswith("ST:")), "")
            answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                      f"ST: {st}\r\nUSN: uuid:fake-gateway-1::{st}\r\nEXT:\r\n"
                      "SERVER: Fake/1.0 UPnP/1.1 Gateway/1.0\r\n"
                      f"LOCATION: http://127.0.0.1:{self.http_port}/desc.xml\r\n\r\n")
            self.ssdp.sendto(answer.encode(), sender)

    def recorded(self, action=None):
        with self.lock:
            return [a for a in self.actions if action is None or a[0] == action]

    def close(self):
        self.running = False
        self.http.shutdown()
        self.http.server_close()
        self.ssdp.close()


class UpnpMappingTest(Test):
    time_limit = 240

    def run_test(self):
        self.mapped_and_deleted()
        self.no_discovery()
        self.refused_mapping()
        self.no_gateway()

    def mapped_and_deleted(self):
        gateway = self.track(Gateway())
        node = self.node()
        rpc = node.start_with_rpc(["-upnp"])
        port = node.p2p_port
        wait_until(lambda: gateway.recorded("AddPortMapping"), "mapping asked", timeout=30)
        (_, fields), = gateway.recorded("AddPortMapping")
        check(fields["NewExternalPort"] == str(port) and fields["NewInternalPort"] == str(port),
              f"{fields}")
        check(fields["NewInternalClient"] == "127.0.0.1" and fields["NewProtocol"] == "TCP",
              f"{fields}")
        check(fields["NewLeaseDuration"] == "0", f"{fields}")
        check(fields["NewPortMappingDescription"].startswith("Tarnvale Core v"), f"{fields}")
        log = wait_until(lambda: (lambda t: t if "UPnP Port Mapping successful." in t else None)(
            node.read_log()), "mapping logged")
        check("UPnP: ExternalIPAddress = 11.7.0.1" in log, log)
        check(f"AddLocal(11.7.0.1:{port},3)" in log, log)
        # Once by miniupnpc's check of the gateway, once by the node.
        check(len(gateway.recorded("GetExternalIPAddress")) == 2, f"{gateway.recorded()}")
        local = rpc.getnetworkinfo()["localaddresses"]
        check(any(a["address"] == "11.7.0.1" and a["port"] == port for a in local), f"{local}")
        rpc.close()
        check(node.stop().returncode == 0, "node stopped")
        deleted = gateway.recorded("DeletePortMapping")
        check(len(deleted) == 1 and deleted[0][1]["NewExternalPort"] == str(port) and
              deleted[0][1]["NewProtocol"] == "TCP", f"{deleted}")
        check("UPNP_DeletePortMapping() returned: 0" in node.read_log(), "deletion logged")
        gateway.close()

    def no_discovery(self):
        gateway = self.track(Gateway())
        node = self.node()
        node.start(["-upnp", "-discover=0"])
        node.wait_for_start()
        wait_until(lambda: gateway.recorded("AddPortMapping"), "mapping asked", timeout=30)
        # miniupnpc's own check of the gateway asks once; the node does not.
        check(len(gateway.recorded("GetExternalIPAddress")) == 1, f"{gateway.recorded()}")
        log = node.read_log()
        check("UPnP: ExternalIPAddress" not in log and "AddLocal(11.7.0.1" not in log, log)
        check(node.stop().returncode == 0, "node stopped")
        gateway.close()

    def refused_mapping(self):
        gateway = self.track(Gateway(refuse_mapping=True))
        node = self.node()
        rpc = node.start_with_rpc(["-upnp"])
        port = node.p2p_port
        line = (f"AddPortMapping({port}, {port}, 127.0.0.1) failed with code 718 "
                "(ConflictInMappingEntry)")
        wait_until(lambda: line in node.read_log(), "refusal logged", timeout=30)
        check(rpc.getblockcount() == 0, "node runs on")
        rpc.close()
        check(node.stop().returncode == 0, "node stopped")
        gateway.close()

    def no_gateway(self):
        node = self.node()
        rpc = node.start_with_rpc(["-upnp"])
        wait_until(lambda: "No valid UPnP IGDs found" in node.read_log(), "no gateway",
                   timeout=30)
        check(rpc.getblockcount() == 0, "node runs on")
        rpc.close()
        check(node.stop().returncode == 0, "node stopped")


def enter_namespace():
    def setup():
        # A multicast loopback, for the gateway's discovery.
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)
        subprocess.run(["ip", "route", "add", "239.0.0.0/8", "dev", "lo"], check=True)
    return rerun_in_namespace("upnp_mapping_test", "-rn", setup)


if __name__ == "__main__":
    status = enter_namespace()
    if status is not None:
        sys.exit(status)
    UpnpMappingTest().main()
