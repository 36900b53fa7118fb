#!/usr/bin/python3
"""The two halves of the demo that are easier in Python than in bash.

  demo.py seed CORPUS_DIR MAILDIR   puts a few hundred real messages (and a few
                                    Chinese ones made here) into a Maildir++
  demo.py drive PORT IMAP_PORT      adds the account and syncs it through the
                                    service's routes, then prints a summary

scripts/demo.sh starts and stops the servers around these two steps.
"""
import base64
import json
import os
import sys
import time
import urllib.parse
import urllib.request

from mail_corpus import corpus_files, read_message

USER = "demo@example.test"
PASSWORD = "demo-password"
CRM_USER = "1"

# Folder names as the server lists them (modified UTF-7): INBOX, the junk
# folder, and "客户" (customers).
INBOX, JUNK, CUSTOMERS = "INBOX", "Junk", "&W6JiNw-"

CHINESE_CHARSETS = (b"gb2312", b"gbk", b"gb18030", b"big5")

# --------------------------------------------------------------------------
# seed


def has_attachment(data):
    return b"content-disposition: attachment" in data.lower()


def is_chinese(data):
    lower = data.lower()
    return any(b"charset=" + c in lower or b'charset="' + c in lower for c in CHINESE_CHARSETS)


def pick(files, want, first, limit):
    """Messages for which `first` holds, then the others, up to `limit`."""
    chosen, rest = [], []
    for path in files:
        data = read_message(path)
        (chosen if first(data) else rest).append(data)
    return (chosen + rest)[:limit] if want else rest[:limit]


def b64_words(text, charset):
    return "=?%s?B?%s?=" % (charset, base64.b64encode(text.encode(charset)).decode())


# Public-domain texts (Tang poems, the Analects) for the Chinese messages.
POEMS = [
    ("静夜思", "李白", "床前明月光，疑是地上霜。\n举头望明月，低头思故乡。"),
    ("春晓", "孟浩然", "春眠不觉晓，处处闻啼鸟。\n夜来风雨声，花落知多少。"),
    ("登鹳雀楼", "王之涣", "白日依山尽，黄河入海流。\n欲穷千里目，更上一层楼。"),
    ("相思", "王维", "红豆生南国，春来发几枝。\n愿君多采撷，此物最相思。"),
    ("论语·学而", "孔子", "学而时习之，不亦说乎？\n有朋自远方来，不亦乐乎？\n人不知而不愠，不亦君子乎？"),
]


def chinese_message(n, title, author, text):
    """A multipart message with a Chinese subject, body and attachment name,
    in GBK or UTF-8 and with the attachment named either way mail clients do."""
    charset = "GBK" if n % 2 == 0 else "UTF-8"
    boundary = "=_demo_%d" % n
    subject = "客户资料第%d号：%s（%s）" % (n + 1, title, author)
    body = "您好：\n\n附件是%s的《%s》，请查收。\n\n%s\n\n此致\n敬礼\n" % (author, title, text)
    attachment_name = "%s.txt" % title
    attachment = ("《%s》 %s\n\n%s\n" % (title, author, text)).encode("utf-8")
    if n % 2 == 0:  # RFC 2047 words inside the parameter, as many clients write it
        name_params = 'name="%s"' % b64_words(attachment_name, "GBK")
        disposition = 'attachment; filename="%s"' % b64_words(attachment_name, "GBK")
    else:  # RFC 2231
        quoted = urllib.parse.quote(attachment_name.encode("utf-8"))
        name_params = "name*=UTF-8''%s" % quoted
        disposition = "attachment; filename*=UTF-8''%s" % quoted
    lines = [
        "From: %s <sales@example.test>" % b64_words("销售部", charset),
        "To: %s" % USER,
        "Subject: %s" % b64_words(subject, charset),
        "Date: Tue, %02d Dec 2026 09:%02d:00 +0800" % (1 + n, 10 + n),
        "Message-ID: <demo-zh-%d@example.test>" % n,
        "MIME-Version: 1.0",
        'Content-Type: multipart/mixed; boundary="%s"' % boundary,
        "",
        "--" + boundary,
        "Content-Type: text/plain; charset=%s" % charset,
        "Content-Transfer-Encoding: base64",
        "",
        *base64.encodebytes(body.encode(charset)).decode().split(),
        "--" + boundary,
        "Content-Type: text/plain; charset=UTF-8; %s" % name_params,
        "Content-Disposition: %s" % disposition,
        "Content-Transfer-Encoding: base64",
        "",
        *base64.encodebytes(attachment).decode().split(),
        "--%s--" % boundary,
        "",
    ]
    return "\r\n".join(lines).encode("ascii")


def write_maildir(root, folder, messages):
    path = root if folder == INBOX else os.path.join(root, "." + folder)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(path, sub), exist_ok=True)
    stamp = int(time.time())
    for i, data in enumerate(messages):
        # Maildir names: unique, then ":2," and the flags (none: unread).
        with open(os.path.join(path, "cur", "%d.demo%05d.localhost:2," % (stamp, i)), "wb") as f:
            f.write(data)


def seed(corpus, maildir):
    ham = corpus_files(corpus, "easy-ham-1") + corpus_files(corpus, "hard-ham-1")
    spam = corpus_files(corpus, "spam-2") + corpus_files(corpus, "spam-1")
    inbox = pick(ham, True, has_attachment, 180)
    junk = pick(spam, True, lambda d: is_chinese(d) or has_attachment(d), 110)
    customers = [chinese_message(n, *poem) for n, poem in enumerate(POEMS)]
    write_maildir(maildir, INBOX, inbox)
    write_maildir(maildir, JUNK, junk)
    write_maildir(maildir, CUSTOMERS, customers)
    print("seeded %d messages: %d in INBOX, %d in Junk, %d in 客户 (%d with Chinese text)" % (
        len(inbox) + len(junk) + len(customers), len(inbox), len(junk), len(customers),
        sum(map(is_chinese, junk)) + len(customers)))


# --------------------------------------------------------------------------
# drive


class Service:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port

    def call(self, route, **args):
        data = urllib.parse.urlencode(args).encode()
        with urllib.request.urlopen(self.base + route, data=data, timeout=120) as r:
            reply = json.loads(r.read().decode("utf-8"))
        if reply["status"] == 0:
            raise SystemExit("%s failed: %s" % (route, reply["errmsg"]))
        return reply


class Progress:
    """One line that counts up on a terminal; a few lines in a log file."""

    def __init__(self, what, total):
        self.what, self.total, self.tty, self.shown = what, total, sys.stdout.isatty(), -1

    def show(self, done, final=False):
        line = "%s: %d of %d" % (self.what, done, self.total)
        if self.tty:
            print("\r" + line, end="\n" if final else "", flush=True)
        elif final or done - self.shown >= max(1, self.total // 4):
            print(line, flush=True)
            self.shown = done


def folder_name(box):
    """The display name; names the service has none for are shown decoded
    from modified UTF-7 (RFC 3501), as a mail client would."""
    name = box["mail_box_cn"]
    if name != box["mail_box_en"] or "&" not in name:
        return name
    out, rest = "", name
    while "&" in rest:
        head, _, tail = rest.partition("&")
        coded, _, rest = tail.partition("-")
        out += head + ("&" if not coded else base64.b64decode(
            coded.replace(",", "/") + "=" * (-len(coded) % 4)).decode("utf-16-be"))
    return out + rest


def has_cjk(text):
    return any("\u4e00" <= ch <= "\u9fff" for ch in text)


def drive(port, imap_port):
    svc = Service(port)
    started = time.monotonic()
    setting = {"imap_server_host": "localhost", "imap_server_port": imap_port,
               "smtp_server_host": "localhost", "smtp_server_port": 25,
               "exchange_server": 0, "enable_starttls": 0}
    added = svc.call("/auth_login", account=USER, userid=CRM_USER, pwd=PASSWORD,
                     mail_setting=json.dumps(setting))
    if added["errmsg"] != "login imap server success":
        raise SystemExit("/auth_login: " + added["errmsg"])
    account_id = str(added["data"]["id"])
    print("account %s added (id %s), logged in over STARTTLS" % (USER, account_id))
    svc.call("/login", mail_user_id=CRM_USER)
    boxes = svc.call("/update_boxlist", mail_account_name=USER, account_id=account_id)["data"]
    names = {b["mail_box_en"]: folder_name(b) for b in boxes}
    print("folders: " + ", ".join("%s (%s)" % (names[b["mail_box_en"]], b["mail_count"]) for b in boxes))
    account = {"mail_account_name": USER, "account_id": account_id}

    total = sum(int(b["mail_count"]) for b in boxes)
    progress, done = Progress("headers", total), 0
    for box in boxes:
        while True:
            count = svc.call("/back_get_mail_title", mail_box=box["mail_box_en"], **account)["data"]
            if not count:
                break
            done += count
            progress.show(done)
    progress.show(done, final=True)

    progress, bodies = Progress("bodies", done), 0
    while True:
        batch = svc.call("/back_get_mail_content", **account)["data"]
        if not batch:
            break
        bodies += len(batch)
        progress.show(bodies)
    progress.show(bodies, final=True)
    elapsed = time.monotonic() - started

    print("\nSummary (from the local store)")
    lists = {}
    for box in boxes:
        titles = svc.call("/get_local_mail_list", account_id=account_id, mail_box=box["mail_box_en"],
                          index=1, size=1000)["data"]
        lists[box["mail_box_en"]] = titles
        print("  %s\t%-10s %4d messages" % (names[box["mail_box_en"]], box["mail_box_en"], len(titles)))

    print("Three decoded subjects:")
    picks = [next((t for t in lists.get(JUNK, []) if has_cjk(t["subject"])), None),
             next(iter(lists.get(CUSTOMERS, [])), None),
             next((t for t in lists.get(INBOX, []) if t["subject"]), None)]
    for t in filter(None, picks):
        print("  [%s] %s" % (names[t["mail_box"]], t["subject"]))

    saved = None
    for t in lists.get(CUSTOMERS, []) + lists.get(INBOX, []):
        content = svc.call("/get_mail_content", title_id=t["id"], **account)["data"]
        attachments = json.loads(content.get("attachments") or "[]")
        if attachments:
            saved = (t, attachments[0])
            break
    if saved:
        t, a = saved
        on_disk = os.path.getsize(a["path"]) if os.path.isfile(a["path"]) else None
        print("One attachment, of \"%s\":" % t["subject"])
        print("  %s, %s bytes, saved at %s%s" % (a["name"], a["size"], a["path"],
                                                "" if on_disk is not None else " (MISSING)"))
        if on_disk is None:
            raise SystemExit("the attachment file is not there")
    else:
        raise SystemExit("no message with an attachment was synchronised")
    print("\nSynchronised %d headers and %d bodies in %.1f s." % (done, bodies, elapsed))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "seed":
        seed(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "drive":
        drive(int(sys.argv[2]), int(sys.argv[3]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:  # Ctrl-C: demo.sh stops the servers
        sys.exit(130)
