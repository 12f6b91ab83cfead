/*
 * consumer_c: a C program built against an installed copy of the library with
 * `pkg-config --cflags --libs zelt` (and `--static`), as a host outside this tree would build.
 *
 *   consumer_c DB_DIR
 *
 * Loads the legacy database in DB_DIR and runs two chain checks: a flow that the rule of
 * consumer_db.json matches and one that it does not. Exit status 0 when both verdicts are the
 * expected ones, 1 otherwise.
 */
#include <stdio.h>
#include <string.h>

#include "zelt/zelt.h"

static int check(const char *flow_text, int want_result, int want_recognizer, int want_chain) {
  char flow[64];
  chain_result result;
  snprintf(flow, sizeof flow, "%s", flow_text); /* the check may change the flow in place */
  memset(&result, 0, sizeof result);
  zelt_check_chain(NULL, &result, 0, "eval", flow, strlen(flow), 0, 0);
  printf("%s: RESULT %d RECOGNIZER %d CHAIN_ID %d\n", flow_text, result.result,
         result.recognizer, result.chain_id);
  return result.result == want_result && result.recognizer == want_recognizer &&
         result.chain_id == want_chain;
}

int main(int argc, char **argv) {
  int ok;
  if (argc != 2) {
    fprintf(stderr, "usage: consumer_c DB_DIR\n");
    return 1;
  }
  if (zelt_set_opts_base_dir(argv[1]) != 0 || zelt_make_global_copy(NULL) != 0) {
    fprintf(stderr, "consumer_c: cannot load the database in %s\n", argv[1]);
    return 1;
  }
  zelt_set_cur_php_fname("/var/www/html/index.php", NULL, 0);
  ok = check("e|k|f|", 1, RECOGNIZER_COMMON, 10001);
  ok = check("k|f|e|", 0, 0, 0) && ok;
  zelt_free_queue();
  zelt_free_global_copy();
  return ok ? 0 : 1;
}
