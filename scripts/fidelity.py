#!/usr/bin/python3
"""How faithfully the service decodes real mail, measured against Python's
`email` package (policy `default`) as the reference decoder.

  fidelity.py CORPUS_DIR [OUT_DIR] [--reuse]

Every *.txt and *.eml file under CORPUS_DIR (an mbox "From " line first is
dropped) goes into a private Dovecot and through the real service
(/back_get_mail_title, /back_get_mail_content) by build/bench/bench_fidelity_sync;
then for each message the stored subject, plain text and attachment names are
compared with what the reference gives:

  subject     equal after collapsing white space;
  plain text  the reference's body text (get_body, plain preferred) against
              ours, both with white space collapsed: equal within a similarity
              ratio of 0.9, or the reference's text wholly inside ours (we also
              show the text parts the reference's single body leaves out);
  named files every part the reference gives a file name (not looking inside
              forwarded messages) is among our attachment names, or is an
              inline image we kept: its "cid:" reference, which the
              reference's HTML holds, is replaced in ours by the saved file's
              path (counted apart). Names we give to parts the reference
              leaves unnamed are listed apart.

It prints the agreement figures and writes every disagreement with both sides
to OUT_DIR/disagreements.txt (OUT_DIR defaults to build/fidelity). What the
service stored is kept in OUT_DIR/service.json; --reuse compares that again
without a new sync (after a change to this comparison). MB_BINARY
runs an older build of the service instead, for figures before a change.
Build first: `cmake --build build --target mailbackend bench_fidelity_sync`
(the test command's build/ has both).
"""
import difflib
import email
import email.policy
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mail_corpus import read_message  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYNC = os.path.join(ROOT, "build", "bench", "bench_fidelity_sync")
SIMILARITY = 0.9


def message_files(corpus):
    found = []
    for folder, _, names in os.walk(corpus):
        found += [os.path.join(folder, n) for n in names if n.endswith((".txt", ".eml"))]
    return sorted(found)


def as_imap_carries_it(data):
    """CRLF line ends, as IMAP delivers a message."""
    return re.sub(rb"\r?\n", b"\r\n", data)


def squeeze(text):
    return " ".join((text or "").split())


# --------------------------------------------------------------------------
# the reference


def reference_text(part):
    try:
        return part.get_content()
    except Exception:  # unknown charset, broken transfer encoding
        payload = part.get_payload(decode=True) or b""
        return payload.decode("utf-8", "replace")


def reference_files(msg):
    """(file name, Content-ID without brackets or "") of the parts the
    reference names, in order; a forwarded message counts as one part, not
    looked into."""
    files = []

    def visit(part):
        if part.is_multipart() and part.get_content_maintype() == "multipart":
            for sub in part.iter_parts():
                visit(sub)
            return
        name = part.get_filename()
        if name is not None:
            content_id = str(part.get("content-id") or "").strip().strip("<>").strip()
            files.append((name.strip(), content_id))

    visit(msg)
    return files


def reference_html(msg):
    try:
        body = msg.get_body(preferencelist=("html",))
    except Exception:
        return ""
    if body is None or body.get_content_type() != "text/html":
        return ""
    return reference_text(body)


def reference(data):
    msg = email.message_from_bytes(data, policy=email.policy.default)
    subject = msg["subject"]
    body = None
    try:
        body = msg.get_body(preferencelist=("plain",))
    except Exception:
        body = None
    plain = None
    if body is not None and body.get_content_type() == "text/plain":
        plain = reference_text(body)
    return {"subject": None if subject is None else str(subject), "plain": plain,
            "files": reference_files(msg), "html": reference_html(msg)}


# --------------------------------------------------------------------------
# comparison


def similar(a, b):
    """Similarity ratio of the two texts' word sequences: words, not
    characters, so long bodies compare in moments."""
    if a == b:
        return True
    if not a or not b:
        return False
    matcher = difflib.SequenceMatcher(None, a.split(), b.split(), autojunk=False)
    # The cheap upper bounds first: most differing pairs stop there.
    return (matcher.real_quick_ratio() >= SIMILARITY and matcher.quick_ratio() >= SIMILARITY
            and matcher.ratio() >= SIMILARITY)


def compare(ref, ours):
    """({aspect: (agree, ref_side, our_side)} for the aspects either side has
    something of, the number of named files we kept as inline images)."""
    out = {}
    ref_subject, our_subject = squeeze(ref["subject"]), squeeze(ours.get("subject"))
    if ref["subject"] is not None or our_subject:
        out["subject"] = (ref_subject == our_subject, ref_subject, our_subject)
    ref_plain, our_plain = squeeze(ref["plain"]), squeeze(ours.get("plain"))
    if ref_plain or our_plain:
        agree = (ref_plain and ref_plain in our_plain) or similar(ref_plain, our_plain)
        out["plain"] = (bool(agree), ref["plain"] or "", ours.get("plain") or "")
    our_files = list(ours.get("attachments") or [])
    our_html = ours.get("html") or ""
    inline_kept = 0
    if ref["files"] or our_files:
        missing = list(our_files)
        agree = True
        for name, content_id in ref["files"]:
            if name in missing:
                missing.remove(name)
            elif content_id and "cid:" + content_id in ref["html"] and "cid:" + content_id not in our_html:
                inline_kept += 1
            else:
                agree = False
        out["files"] = (agree, [name for name, _ in ref["files"]], our_files)
    return out, inline_kept


def main():
    args = [a for a in sys.argv[1:] if a != "--reuse"]
    reuse = len(args) != len(sys.argv) - 1
    if len(args) not in (1, 2):
        raise SystemExit(__doc__)
    corpus = args[0]
    out_dir = args[1] if len(args) == 2 else os.path.join(ROOT, "build", "fidelity")
    if not reuse and not os.path.exists(SYNC):
        raise SystemExit("%s is missing: build it first (target bench_fidelity_sync)" % SYNC)
    os.makedirs(out_dir, exist_ok=True)
    service_json = os.path.join(out_dir, "service.json")
    files = message_files(corpus)
    if not files:
        raise SystemExit("no *.txt or *.eml message under " + corpus)

    originals, data_of = {}, {}
    with tempfile.TemporaryDirectory(prefix="mb-fidelity-") as work:
        folder = os.path.join(work, "messages")
        os.makedirs(folder)
        for i, path in enumerate(files):
            name = "%06d.eml" % i
            data = as_imap_carries_it(read_message(path))
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
            originals[name], data_of[name] = os.path.relpath(path, corpus), data
        if not reuse:
            print("syncing %d messages through the service ..." % len(files), flush=True)
            subprocess.run([SYNC, folder, service_json], check=True)
        with open(service_json, "rb") as f:
            result = json.loads(f.read().decode("utf-8", "replace"))

    stored = {m["file"]: m for m in result["messages"]}
    totals = {k: [0, 0] for k in ("subject", "plain", "files")}
    named_by_us_only = 0
    inline_files = 0
    lines = []
    for name in sorted(originals):
        ours = stored.get(name)
        if ours is None:
            lines.append("== %s: not stored by the service" % originals[name])
            continue
        ref = reference(data_of[name])
        extra = len(ours.get("attachments") or []) - len(ref["files"])
        named_by_us_only += max(0, extra)
        aspects, inline_kept = compare(ref, ours)
        inline_files += inline_kept
        for aspect, (agree, theirs, mine) in aspects.items():
            totals[aspect][1] += 1
            if agree:
                totals[aspect][0] += 1
                continue
            lines.append("== %s: %s\n-- reference:\n%s\n-- service:\n%s\n" % (
                originals[name], aspect, theirs if isinstance(theirs, str) else json.dumps(theirs, ensure_ascii=False),
                mine if isinstance(mine, str) else json.dumps(mine, ensure_ascii=False)))

    report = os.path.join(out_dir, "disagreements.txt")
    with open(report, "w", encoding="utf-8", errors="replace") as f:
        f.write("\n".join(lines))
    print("messages: %d, refused by the server: %d, stored: %d" % (
        len(files), len(result["rejected"]), len(stored)))
    for aspect, label in (("subject", "subjects"), ("plain", "plain texts"), ("files", "named files")):
        agree, total = totals[aspect]
        print("  %-12s %5d / %-5d agree (%.1f%%)" % (label, agree, total, 100.0 * agree / total if total else 100))
    print("  named files kept as inline images (their cid: link now the file's path): %d" % inline_files)
    print("  files the service names where the reference has no name: %d" % named_by_us_only)
    print("every disagreement, both sides: " + report)


if __name__ == "__main__":
    main()
