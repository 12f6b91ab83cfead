/*
 * The checks of hooked calls and of the request start, and the line each positive verdict
 * writes:
 *
 *   zelt: flagged|blocked FUNCTION() in SCRIPT:LINE: chain ID, recognizer R
 *
 * followed under a web SAPI by ", uri URI, client ADDR". The line goes to PHP's error log, or
 * with zelt.log=syslog through syslog(3) (ident "zelt", LOG_WARNING blocked, LOG_NOTICE
 * flagged). Control bytes of the texts are written as '?', so that a request cannot forge
 * log lines.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "php.h"
#include "SAPI.h"
#include "php_zelt.h"

void zelt_copy_printable(char *out, size_t size, const char *text) {
  if (size == 0) return;
  size_t i = 0;
  for (; text != NULL && text[i] != '\0' && i + 1 < size; ++i) {
    const unsigned char c = (unsigned char)text[i];
    out[i] = c < 0x20 || c == 0x7f ? '?' : (char)c;
  }
  out[i] = '\0';
}

/* The CLI, phpdbg and embedded PHP serve no request of a client. */
static int zelt_is_web_sapi(void) {
  const char *name = sapi_module.name;
  return name != NULL && strcmp(name, "cli") != 0 && strcmp(name, "phpdbg") != 0 &&
         strcmp(name, "embed") != 0;
}

static void zelt_write_line(const char *function, const char *script, int line,
                            int32_t chain_id, int32_t recognizer, int blocked) {
  char printable_script[ZELT_PATH_BUFFER_SIZE];
  char printable_function[128];
  zelt_copy_printable(printable_script, sizeof printable_script, script);
  zelt_copy_printable(printable_function, sizeof printable_function, function);
  char text[ZELT_PATH_BUFFER_SIZE + 1600];
  int n = snprintf(text, sizeof text, "zelt: %s %s() in %s:%d: chain %d, recognizer %d",
                   blocked ? "blocked" : "flagged", printable_function, printable_script, line,
                   (int)chain_id, (int)recognizer);
  if (n > 0 && (size_t)n < sizeof text && zelt_is_web_sapi()) {
    snprintf(text + n, sizeof text - (size_t)n, ", uri %s, client %s", zelt_request.uri,
             zelt_request.client);
  }
  const int level = blocked ? LOG_WARNING : LOG_NOTICE;
  if (zelt_process.log_to_syslog) {
    /* PHP's own syslog use opens the log again with its ident when it next writes. */
    openlog("zelt", LOG_PID, zelt_process.syslog_facility);
    syslog(level, "%s", text);
    closelog();
  } else {
    php_log_err_with_severity(text, level);
  }
}

/* Blocks only what the host's action asks for: the library gives action 0 for verdicts that
 * only report (the internal recognizer); a read-only open and the log recognizer, which
 * applies when nothing matched, are reported and never refused. */
static int zelt_refuses(const call_verdict *verdict) {
  return ZELT_G(action) == ZELT_ACTION_BLOCK && verdict->action != 0 && !verdict->open_read &&
         verdict->recognizer != RECOGNIZER_LOG;
}

static void zelt_note_verdict(const char *function, const char *script, int32_t chain_id,
                              int32_t recognizer, int32_t result, int blocked) {
  zelt_request.has_verdict = 1;
  snprintf(zelt_request.function, sizeof zelt_request.function, "%s", function);
  snprintf(zelt_request.script, sizeof zelt_request.script, "%s", script);
  const char *flow = zelt_queue_buffer_string();
  snprintf(zelt_request.flow, sizeof zelt_request.flow, "%s", flow != NULL ? flow : "");
  zelt_request.chain_id = chain_id;
  zelt_request.recognizer = recognizer;
  zelt_request.result = result;
  zelt_request.blocked = blocked;
  ++zelt_process.verdicts;
  if (blocked) ++zelt_process.blocked;
}

int zelt_check_hooked_call(const zelt_hook *hook, const char *const *args,
                           const uint64_t *lengths, int count) {
  if (hook == NULL || hook->handle == NULL) return 0;
  const char *script = zend_get_executed_filename();
  const call_settings settings = {
      .log_mode = ZELT_G(log_mode) ? 1 : 0,
      .min_level = (int)ZELT_G(min_level),
      .group_key = (int)ZELT_G(group_key),
      .action = ZELT_G(action) == ZELT_ACTION_BLOCK ? 1 : 0,
  };
  call_verdict verdict;
  ++zelt_process.calls;
  if (zelt_check_call(hook->handle, args, lengths, count, script, &settings, &verdict) == 0) {
    return 0;
  }
  const int blocked = zelt_refuses(&verdict);
  zelt_note_verdict(hook->name, script, verdict.chain_id, verdict.recognizer, verdict.result,
                    blocked);
  zelt_write_line(hook->name, script, (int)zend_get_executed_lineno(), verdict.chain_id,
                  verdict.recognizer, blocked);
  return blocked;
}

/* The verdict of the request start is reported as a call of "request" on line 0 of the
 * main script. */
int zelt_check_request_start(void) {
  if (zelt_request.main_script[0] == '\0') return 0;
  zelt_set_cur_php_fname(zelt_request.main_script, NULL, 1);
  chain_result result;
  zelt_check_chain_rinit(&result, ZELT_G(log_mode) ? 1 : 0, (int)ZELT_G(min_level),
                         (int)ZELT_G(group_key), zelt_request.main_script);
  if (result.result == 0) return 0;
  const int action = zelt_result_action(&result, ZELT_G(action) == ZELT_ACTION_BLOCK ? 1 : 0);
  const int blocked = ZELT_G(action) == ZELT_ACTION_BLOCK && action != 0 &&
                      result.recognizer != RECOGNIZER_LOG;
  zelt_note_verdict("request", zelt_request.main_script, result.chain_id, result.recognizer,
                    result.result, blocked);
  zelt_write_line("request", zelt_request.main_script, 0, result.chain_id, result.recognizer,
                  blocked);
  if (blocked) {
    zend_error(E_WARNING, "zelt: request to %s blocked (chain %d); the script is not run",
               zelt_request.main_script, (int)result.chain_id);
  }
  return blocked;
}
