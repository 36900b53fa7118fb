/* Checks that the cross-built libraries work together in one static Windows
 * program, on the points where Windows differs: GMime converting charsets
 * through GLib's g_iconv (the C runtime has no iconv), SQLite taking a UTF-8
 * path with Chinese characters and a space, OpenSSL, uchardet, and libxml2's
 * HTML parser. Builds on Linux too, so its expectations can be checked there.
 *
 * Usage: check_deps [FOLDER]   (the SQLite file goes under FOLDER, default .)
 * Prints one line per check; exit status 0 only when every check passed. */
#include <gmime/gmime.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <uchardet.h>

#include <stdio.h>
#include <string.h>

/* Raised only by report(), so a check that returned without calling it would count as passed when
   main picks the exit status. */
static int failures = 0;

static void report(int ok, const char *what, const char *detail) {
  printf("%s - %s%s%s\n", ok ? "ok" : "FAIL", what, detail ? ": " : "", detail ? detail : "");
  if (!ok) failures++;
}

/* "中文邮件测试" and a sentence, both in GB2312. */
static const char subject_gb2312_b64[] = "1tDOxNPKvP6y4srU";
static const char subject_utf8[] = "中文邮件测试";
/* Written as byte escapes because this source is itself UTF-8, so typed characters would be stored
   in another charset. No zero byte occurs inside, which lets check_gmime print it with %s and
   check_uchardet measure it with sizeof. */
static const char body_gb2312[] =
    "\xc4\xe3\xba\xc3\xa3\xac\xd5\xe2\xca\xc7\xd2\xbb\xb7\xe2\xd3\xc3\xbc\xf2\xcc\xe5"
    "\xd6\xd0\xce\xc4\xd0\xb4\xb5\xc4\xd3\xca\xbc\xfe\xa3\xac\xd3\xc3\xc0\xb4\xbc\xec"
    "\xb2\xe9\xd7\xd6\xb7\xfb\xbc\xaf\xd7\xaa\xbb\xbb\xa1\xa3";
static const char body_utf8[] = "你好，这是一封用简体中文写的邮件，用来检查字符集转换。";

static void check_gmime(void) {
  GString *raw = g_string_new(NULL);
  /* The subject travels as a base64 encoded word and the body as raw 8-bit bytes, so the two
     reports cover separate decoding paths that both need the charset conversion. */
  g_string_append_printf(raw,
                         "From: a@example.com\r\n"
                         "To: b@example.com\r\n"
                         "Subject: =?GB2312?B?%s?=\r\n"
                         "MIME-Version: 1.0\r\n"
                         "Content-Type: text/plain; charset=GB2312\r\n"
                         "Content-Transfer-Encoding: 8bit\r\n"
                         "\r\n"
                         "%s\r\n",
                         subject_gb2312_b64, body_gb2312);
  GMimeStream *stream = g_mime_stream_mem_new_with_buffer(raw->str, raw->len);
  GMimeParser *parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage *message = g_mime_parser_construct_message(parser, NULL);
  if (message == NULL) {
    report(0, "gmime parses the message", NULL);
  } else {
    const char *subject = g_mime_message_get_subject(message);
    report(subject != NULL && strcmp(subject, subject_utf8) == 0,
           "gmime decodes a GB2312 subject to UTF-8", subject);
    GMimeObject *part = g_mime_message_get_mime_part(message);
    char *text = GMIME_IS_TEXT_PART(part) ? g_mime_text_part_get_text(GMIME_TEXT_PART(part)) : NULL;
    /* The message was built with a CRLF after the body, which the expected text lacks. */
    if (text != NULL) g_strchomp(text);
    report(text != NULL && strcmp(text, body_utf8) == 0,
           "gmime converts a GB2312 body to UTF-8", text);
    g_free(text);
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  g_string_free(raw, TRUE);
}

/* The steps are chained through ok, so the first failure skips those that follow. The finalize and
   close calls run regardless, on handles that may still be NULL, which SQLite accepts as a no-op. */
static void check_sqlite(const char *base) {
  char *dir = g_build_filename(base, "数据 目录", NULL);
  char *path = g_build_filename(dir, "邮件.db", NULL);
  char detail[512];
  int ok = g_mkdir_with_parents(dir, 0700) == 0;
  sqlite3 *db = NULL;
  ok = ok && sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL) == SQLITE_OK;
  /* Emptying t lets the check run again in the same folder: the SELECT further down looks at one
     row only, and that has to be the one inserted in this run. */
  ok = ok && sqlite3_exec(db,
                          "CREATE TABLE IF NOT EXISTS t(x TEXT);"
                          "DELETE FROM t;"
                          "CREATE VIRTUAL TABLE IF NOT EXISTS f USING fts5(x);"
                          "PRAGMA journal_mode=WAL;",
                          NULL, NULL, NULL) == SQLITE_OK;
  sqlite3_stmt *insert = NULL;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO t(x) VALUES(?)", -1, &insert, NULL) == SQLITE_OK;
  ok = ok && sqlite3_bind_text(insert, 1, subject_utf8, -1, SQLITE_STATIC) == SQLITE_OK;
  ok = ok && sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_finalize(insert);
  /* The error text belongs to the connection, so it is copied before the close. */
  snprintf(detail, sizeof detail, "%s (%s)", path, db ? sqlite3_errmsg(db) : "not opened");
  sqlite3_close(db);
  /* Without this, a skipped second open would leave the closed handle here, and the last
     sqlite3_close would get it again. */
  db = NULL;
  /* GLib takes file names as UTF-8 on Windows too, so this finds the file only if SQLite
     understood the same bytes as the same name. */
  ok = ok && g_file_test(path, G_FILE_TEST_IS_REGULAR);
  /* Opened again: the file found by its name holds what was written. */
  sqlite3_stmt *select = NULL;
  ok = ok && sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK;
  ok = ok && sqlite3_prepare_v2(db, "SELECT x FROM t", -1, &select, NULL) == SQLITE_OK;
  ok = ok && sqlite3_step(select) == SQLITE_ROW &&
       strcmp((const char *)sqlite3_column_text(select, 0), subject_utf8) == 0;
  sqlite3_finalize(select);
  sqlite3_close(db);
  report(ok, "sqlite " SQLITE_VERSION " stores under a UTF-8 path with Chinese and a space (FTS5, WAL)", detail);
  g_free(path);
  g_free(dir);
}

static void check_openssl(void) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  report(ctx != NULL, "openssl creates a TLS client context", OpenSSL_version(OPENSSL_VERSION));
  SSL_CTX_free(ctx);
}

static void check_uchardet(void) {
  uchardet_t detector = uchardet_new();
  const char *charset = NULL;
  /* The minus 1 leaves the terminating zero out of the sample. uchardet_data_end has to come
     before the charset is asked for, since it tells the detector that no more text follows. */
  if (uchardet_handle_data(detector, body_gb2312, sizeof body_gb2312 - 1) == 0) {
    uchardet_data_end(detector);
    charset = uchardet_get_charset(detector);
  }
  report(charset != NULL && strcmp(charset, "GB18030") == 0,
         "uchardet detects GB2312 text (as GB18030, its superset)", charset);
  uchardet_delete(detector);
}

static void check_libxml2(void) {
  static const char html[] =
      "<html><head><meta charset=\"gb2312\"><style>p{}</style></head>"
      "<body><p>你好 <b>world</b></p></body></html>";
  /* The page's meta tag says gb2312 while its bytes are UTF-8. The encoding passed here has to
     win, or the text comes out garbled and the comparison fails. */
  htmlDocPtr doc = htmlReadMemory(html, (int)strlen(html), NULL, "UTF-8",
                                  HTML_PARSE_RECOVER | HTML_PARSE_NOERROR |
                                      HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  xmlChar *text = NULL;
  if (doc != NULL) {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlNodePtr body = root ? root->children : NULL;
    while (body != NULL && xmlStrcmp(body->name, BAD_CAST "body") != 0) body = body->next;
    /* The content of body joins the text of nested elements, here "你好 " and the "world" inside b.
       The style rule sits in head and so stays out. */
    if (body != NULL) text = xmlNodeGetContent(body);
  }
  report(text != NULL && strcmp((const char *)text, "你好 world") == 0,
         "libxml2 parses HTML given as UTF-8", (const char *)text);
  xmlFree(text);
  xmlFreeDoc(doc);
}

int main(int argc, char **argv) {
  const char *base = argc > 1 ? argv[1] : ".";
  g_mime_init();
  check_gmime();
  check_sqlite(base);
  check_openssl();
  check_uchardet();
  check_libxml2();
  g_mime_shutdown();
  xmlCleanupParser();
  printf("%s\n", failures == 0 ? "all checks passed" : "some checks failed");
  return failures == 0 ? 0 : 1;
}
