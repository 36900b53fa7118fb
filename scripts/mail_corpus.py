"""Reading the SpamAssassin public corpus (installed by fetch_spam_corpus.sh)
for the demo and the fuzz seeds."""
import os


def corpus_files(corpus, group):
    folder = os.path.join(corpus, group)
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".txt"))


def read_message(path):
    with open(path, "rb") as f:
        data = f.read()
    # The corpus keeps each message's mbox "From " line; IMAP never shows it.
    if data.startswith(b"From "):
        data = data[data.find(b"\n") + 1:]
    return data
