#!/usr/bin/python3
"""A real SMTP server on 127.0.0.1 for the service's tests: every accepted message is
written to a folder as an .eml file. Recipients starting with "reject" are refused at
RCPT; those starting with "refuse" are refused after DATA.

With a certificate and its key it offers STARTTLS and requires it before MAIL.

usage: smtp_sink.py PORT FOLDER [CERT KEY]   (prints "ready" once it accepts connections)"""
import asyncio
import logging
import os
import ssl
import sys
import time

from aiosmtpd.controller import Controller


class Sink:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("reject"):
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if any(r.startswith("refuse") for r in envelope.rcpt_tos):
            return "554 5.7.1 message refused"
        self.count += 1
        path = os.path.join(self.folder, f"{self.count:04d}.eml")
        with open(path + ".tmp", "wb") as out:
            out.write(envelope.original_content or envelope.content)
        os.rename(path + ".tmp", path)
        return "250 Message accepted"


def main():
    port = int(sys.argv[1])
    folder = sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    tls = {}
    if len(sys.argv) > 4:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        tls = {"tls_context": context, "require_starttls": True}
        # A client that does not trust the certificate is expected; no traceback for it.
        logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    controller = Controller(Sink(folder), hostname="127.0.0.1", port=port, ready_timeout=30,
                            **tls)
    controller.start()
    print("ready", flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
