/*
 * zelt_host_check: the library used as a PHP host uses it, from a plain C program linked
 * against the shared library.
 *
 *   zelt_host_check DB_WRITER DESCRIPTION.json
 *
 * In a private temporary directory it has DB_WRITER write the legacy database of the
 * description, then loads it and runs a few requests. Each request captures its request
 * variables, makes its script current and, for every hooked call, fills the parameter store,
 * takes the function info, runs the parameter check and the chain check on the flow of the
 * request so far, asks the read-only-open question and logs the call; then it asks the file
 * questions. Every answer is compared with what the description was written to give (the
 * tables below). At the end everything is released and the directory removed.
 *
 * Exit status: 0 every answer as expected, 1 some answer differs, 2 usage or set-up failure.
 */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zelt/zelt.h"

/* ---- checking ------------------------------------------------------------------------------ */

static int failures = 0;

static void fail(const char *context, const char *format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "FAIL [%s] ", context);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  ++failures;
}

static void expect_int(const char *context, const char *what, long long got, long long want) {
  if (got != want) fail(context, "%s: %lld, expected %lld", what, got, want);
}

static void expect_text(const char *context, const char *what, const char *got,
                        const char *want) {
  if (got == NULL || strcmp(got, want) != 0) {
    fail(context, "%s: \"%s\", expected \"%s\"", what, got != NULL ? got : "(null)", want);
  }
}

static void remove_run_directory(void);

/* Set-up failures end the run at once, removing what was made. */
static void die(const char *what) {
  fprintf(stderr, "zelt_host_check: %s: %s\n", what, strerror(errno));
  remove_run_directory();
  exit(2);
}

/* ---- the directory of the run ---------------------------------------------------------------- */

#define PATH_SIZE 4096

static char root_dir[PATH_SIZE];  /* the private temporary directory */
static char db_dir[PATH_SIZE];    /* the installed base directory */
static char site_dir[PATH_SIZE];  /* the PHP site: scripts and files named by calls */
static char marks_dir[PATH_SIZE]; /* the danger marks */
static char log_prefix[PATH_SIZE];

/* dir + "/" + name into out. */
static void join(char *out, const char *dir, const char *name) {
  if (snprintf(out, PATH_SIZE, "%s/%s", dir, name) >= PATH_SIZE) {
    errno = ENAMETOOLONG;
    die(name);
  }
}

/* A name of the tables: "@/x" is x in the site directory, anything else is used as it is. */
static const char *site_path(const char *name, char *buffer) {
  if (strncmp(name, "@/", 2) != 0) return name;
  join(buffer, site_dir, name + 2);
  return buffer;
}

static void write_file(const char *path, const char *content) {
  FILE *f = fopen(path, "w");
  if (f == NULL) die(path);
  fputs(content, f);
  if (fclose(f) != 0) die(path);
}

static void make_dir(const char *path) {
  if (mkdir(path, 0700) != 0) die(path);
}

/* Marks the file at path (absolute) as dangerous: an entry named by the SHA-256 of the path. */
static void mark(const char *path) {
  char name[65];
  char entry[PATH_SIZE];
  zelt_make_sha256_ex(path, strlen(path), name);
  name[64] = '\0';
  join(entry, marks_dir, name);
  write_file(entry, "");
}

static int remove_entry(const char *path, const struct stat *st, int type, struct FTW *ftw) {
  (void)st;
  (void)type;
  (void)ftw;
  return remove(path);
}

/* Runs the database writer: DESCRIPTION into db_dir. */
static void write_database(const char *writer, const char *description) {
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    execl(writer, writer, description, db_dir, (char *)NULL);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "zelt_host_check: %s %s %s failed\n", writer, description, db_dir);
    remove_run_directory();
    exit(2);
  }
  char lock[PATH_SIZE];
  join(lock, db_dir, ".zelt-lock");
  write_file(lock, "");
}

static void set_up(const char *writer, const char *description) {
  const char *tmp = getenv("TMPDIR");
  char template_dir[PATH_SIZE];
  if (snprintf(template_dir, sizeof template_dir, "%s/zelt-host-XXXXXX",
               tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp") >= (int)sizeof template_dir) {
    errno = ENAMETOOLONG;
    die("TMPDIR");
  }
  if (mkdtemp(template_dir) == NULL) die("mkdtemp");
  memcpy(root_dir, template_dir, sizeof root_dir);
  join(db_dir, root_dir, "db");
  join(site_dir, root_dir, "site");
  join(marks_dir, root_dir, "marks");
  join(log_prefix, root_dir, "zelt-debug");
  make_dir(site_dir);
  make_dir(marks_dir);
  char path[PATH_SIZE];
  join(path, site_dir, "inc");
  make_dir(path);
  join(path, site_dir, "data.txt");
  write_file(path, "some data\n");
  join(path, site_dir, "empty.txt");
  write_file(path, "");
  join(path, site_dir, "inc/evil.php");
  mark(path);
  join(path, site_dir, "inc/index.php");
  mark(path);
  write_database(writer, description);
  /* Relative names that do not resolve are examined from the working directory: make it one
   * that holds none of them. */
  if (chdir(root_dir) != 0) die(root_dir);
}

static void remove_run_directory(void) {
  if (root_dir[0] == '\0') return;
  if (chdir("/") != 0 || nftw(root_dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
    fprintf(stderr, "zelt_host_check: cannot remove %s\n", root_dir);
  }
  root_dir[0] = '\0';
}

/* ---- what the database was written to give --------------------------------------------------- */

/* The hooked functions with their info, and names that are not hooked. */
static const struct hooked {
  const char *name;
  const char info[4];
  int flags;
} hooked_functions[] = {
    {"eval", "e+4", 4},   {"file_get_contents", "f 2", 2}, {"fopen", "o 0", 0},
    {"include", "i 0", 0}, {"system", "s+6", 6},
};
static const char *const unhooked_functions[] = {"strlen", "assert", "EVAL"};

#define MAX_PARAMS 4
#define MAX_CALLS 6
#define MAX_ITEMS 6

/* One hooked call and what it must give. */
struct call {
  const char *function;
  const char *params[MAX_PARAMS]; /* up to the first NULL */
  int group_key;
  char code;  /* the call code after the parameter check: upper-case for a detection */
  int rce;    /* RCE-logger mode after the parameter check */
  int result; /* the chain verdict */
  int recognizer;
  int chain_id;
  int open_read;
};

struct file_answer {
  const char *path;
  int null_size; /* zelt_check_null_file_size */
  int marked;    /* zelt_precheck_params_for_inclusion_rinit */
};

struct fp_answer {
  const char *text;
  int fallback;
  int expected;
};

struct request {
  const char *name;
  const char *script;
  int from_environment; /* 1: capture from the environment; 0: the host appends the values */
  const char *variables[MAX_ITEMS];
  struct call calls[MAX_CALLS];
  struct file_answer files[MAX_ITEMS];
  struct fp_answer fps[MAX_ITEMS];
  uint32_t whitelisted[MAX_ITEMS];     /* up to the first 0 */
  uint32_t not_whitelisted[MAX_ITEMS]; /* up to the first 0 */
};

static const struct request requests[] = {
    {
        "index",
        "@/index.php",
        1,
        {"HTTP_HOST=site.example", "REQUEST_URI=/index.php?q=1", "QUERY_STRING=q=1"},
        {
            /* evil.example is in the domain map */
            {"file_get_contents", {"http://www.evil.example/p.txt"}, -1, 'F', 0, 0, 0, 0, 0},
            /* a marked parameter pattern: the eval group's rule gives the internal recognizer */
            {"eval", {"base64_decode('ZWNobyAx');"}, 101, 'E', 1, 1, 5, 10001, 0},
            {"fopen", {"@/data.txt", "r"}, -1, 'o', 0, 1, 4, 90001, 1},
            {"fopen", {"@/data.txt", "w"}, -1, 'o', 0, 1, 4, 90001, 0},
            /* chain identifiers from 120000 on are the internal recognizer's */
            {"system", {"ls"}, -1, 's', 0, 1, 5, 120001, 0},
        },
        {
            {"data.txt", 0, 0},
            {"empty.txt", 1, 0},
            {"missing.txt", 1, 0},
            {"@/data.txt", 0, 0},
            {"@/inc/evil.php", 1, 1},
            {"@/inc/index.php", 1, 0}, /* marked, but an index.php is never reported */
        },
        {{"tmp_12", 1, 1}, {"tmp_12", 0, 0}, {"plugin.zip", 0, 0}},
        {0},
        {10003, 90001},
    },
    {
        "whitelisted script",
        "/var/www/site/wl.php",
        0,
        {"HTTP_HOST=wl.example", "REQUEST_METHOD=POST"},
        {
            {"file_get_contents", {"notes.txt"}, -1, 'f', 0, 0, 0, 0, 0},
            /* "second fetch" matches the flow but is whitelisted for this script */
            {"file_get_contents", {"notes.txt"}, -1, 'f', 0, 0, 0, 0, 0},
            {"include", {"@/inc/evil.php"}, -1, 'i', 0, 1, 4, 80001, 0},
            {"system", {"curl http://10.1.2.3/x"}, -1, 's', 0, 1, 5, 120001, 0},
            {"eval", {"http://10.1.2.3/x"}, -1, 'E', 0, 0, 0, 0, 0},
        },
        {{"data.txt", 1, 0}, {"@/data.txt", 0, 0}},
        {{"tmp_1", 1, 1}},
        {10003},
        {90001, 80001},
    },
    {
        "upload",
        "@/upload.php",
        1,
        {"SERVER_NAME=site.example", "REQUEST_METHOD=GET"},
        {
            {"include", {"@/inc/clean.php"}, -1, 'i', 0, 0, 0, 0, 0},
            /* "file opened" matches, but its flow is a false positive of this script */
            {"fopen", {"@/empty.txt", "rb"}, -1, 'o', 0, 0, 0, 0, 0},
            {"file_get_contents", {"http://10.0.0.1/a"}, -1, 'f', 0, 0, 0, 0, 0},
            {"fopen", {"@/data.txt", "rb"}, -1, 'o', 0, 1, 4, 90001, 1},
        },
        {{"data.txt", 0, 0}, {"empty.txt", 1, 0}},
        {{"plugin.zip", 0, 1}, {"plugin.tar", 0, 0}, {"tmp_12", 1, 0}},
        {0},
        {10003},
    },
};

/* The request variables a PHP server provides, which the library captures. */
static const char *const request_variable_names[] = {
    "HTTP_HOST",        "SCRIPT_URI",         "SERVER_NAME",        "SERVER_PORT",
    "REMOTE_ADDR",      "SCRIPT_NAME",        "REQUEST_URI",        "QUERY_STRING",
    "DOCUMENT_ROOT",    "REQUEST_SCHEME",     "REQUEST_METHOD",     "PHPE_SCRIPT_URI",
    "HTTP_TEST_SUITE",  "SCRIPT_FILENAME",    "PHPE_REQUEST_URI",   "PHPE_SERVER_NAME",
    "HTTP_JENKINS_JOB", "PHPE_DOCUMENT_ROOT", "HTTP_REPEATER_HASH", "PHPE_REQUEST_METHOD",
    "PHPE_REQUEST_SCHEME",
};

/* ---- the expected debug log ------------------------------------------------------------------ */

#define MAX_LOG_LINES 64
#define LOG_LINE_SIZE 512

static char expected_log[MAX_LOG_LINES][LOG_LINE_SIZE];
static int expected_log_lines = 0;

static void expect_log_line(const char *format, ...) {
  if (expected_log_lines == MAX_LOG_LINES) {
    fail("log", "more lines than the host keeps");
    return;
  }
  va_list args;
  va_start(args, format);
  vsnprintf(expected_log[expected_log_lines++], LOG_LINE_SIZE, format, args);
  va_end(args);
}

/* Every line of the log is a stamp "[seconds.milliseconds] " and the expected text. */
static void check_log(void) {
  char path[PATH_SIZE + 16];
  snprintf(path, sizeof path, "%s.%d", log_prefix, (int)getpid());
  FILE *f = fopen(path, "r");
  if (f == NULL) {
    fail("log", "%s cannot be read", path);
    return;
  }
  char line[LOG_LINE_SIZE + 64];
  int n = 0;
  while (fgets(line, sizeof line, f) != NULL) {
    line[strcspn(line, "\n")] = '\0';
    long long seconds = 0;
    long long milliseconds = 0;
    int body = 0;
    if (sscanf(line, "[%lld.%lld] %n", &seconds, &milliseconds, &body) != 2 || body == 0 ||
        milliseconds < 0 || milliseconds > 999) {
      fail("log", "line %d has no stamp: %s", n + 1, line);
    } else if (n >= expected_log_lines) {
      fail("log", "unexpected line %d: %s", n + 1, line);
    } else {
      expect_text("log", "line", line + body, expected_log[n]);
    }
    ++n;
  }
  fclose(f);
  expect_int("log", "lines", n, expected_log_lines);
}

/* ---- the host's steps ------------------------------------------------------------------------ */

static void check_hooked_functions(void) {
  /* TODO(hooks): enumerate the hooked functions with zelt_func_foreach once the function walk
   * is available, and check that it reports exactly hooked_functions (and "assert" from the
   * extra dictionary, without info). Until then the host asks for each function it hooks. */
  for (size_t i = 0; i < sizeof hooked_functions / sizeof hooked_functions[0]; ++i) {
    const struct hooked *h = &hooked_functions[i];
    char info[3] = {0, 0, 0};
    if (zelt_is_function_hooked(h->name, info) != info) {
      fail(h->name, "not hooked");
      continue;
    }
    if (memcmp(info, h->info, 3) != 0) {
      fail(h->name, "info \"%.3s\", expected \"%s\"", info, h->info);
    }
    expect_int(h->name, "parameter-check flags", zelt_get_params_flags(info), h->flags);
  }
  for (size_t i = 0; i < sizeof unhooked_functions / sizeof unhooked_functions[0]; ++i) {
    char info[3];
    if (zelt_is_function_hooked(unhooked_functions[i], info) != NULL) {
      fail(unhooked_functions[i], "hooked");
    }
  }
}

static size_t count_items(const char *const *items, size_t max) {
  size_t n = 0;
  while (n < max && items[n] != NULL) ++n;
  return n;
}

/* The request variables: from the environment the server set up, or appended by the host. */
static void capture_request_variables(const struct request *r) {
  const size_t n = count_items(r->variables, MAX_ITEMS);
  for (size_t i = 0; i < sizeof request_variable_names / sizeof request_variable_names[0]; ++i) {
    unsetenv(request_variable_names[i]);
  }
  if (r->from_environment) {
    for (size_t i = 0; i < n; ++i) {
      char name[64];
      const char *equals = strchr(r->variables[i], '=');
      snprintf(name, sizeof name, "%.*s", (int)(equals - r->variables[i]), r->variables[i]);
      if (setenv(name, equals + 1, 1) != 0) die("setenv");
    }
    zelt_init_global_server();
  } else {
    zelt_init_global_server_no_env();
    for (size_t i = 0; i < n; ++i) zelt_add_value_to_global_server(r->variables[i], 1024);
  }
  const param_list *list = zelt_get_global_server();
  expect_int(r->name, "captured variables", list->count, (long long)n);
  expect_int(r->name, "capture failed", list->failed, 0);
  const param_node *node = list->head;
  for (size_t i = 0; i < n && node != NULL; ++i, node = node->next) {
    expect_text(r->name, "captured variable", node->value, r->variables[i]);
    expect_int(r->name, "position", node->position, (long long)i + 1);
  }
}

/* The flow of the request: call codes, newest first, each followed by '|'. */
static char flow[512];

static void add_to_flow(char code) {
  const size_t length = strlen(flow);
  if (length + 3 > sizeof flow) return;
  memmove(flow + 2, flow, length + 1);
  flow[0] = code;
  flow[1] = '|';
}

static void run_call(const struct request *r, const struct call *c) {
  char context[128];
  snprintf(context, sizeof context, "%s: %s", r->name, c->function);

  /* The parameters of the call, in order. */
  char logged[LOG_LINE_SIZE];
  size_t used = (size_t)snprintf(logged, sizeof logged, "FUNC PARAMS %s:", c->function);
  zelt_free_func_params_new();
  const size_t n = count_items(c->params, MAX_PARAMS);
  for (size_t i = 0; i < n; ++i) {
    char buffer[PATH_SIZE];
    const char *value = site_path(c->params[i], buffer);
    expect_int(context, "parameter stored", zelt_add_func_param_new(value, strlen(value)), 0);
    if (used < sizeof logged) {
      used += (size_t)snprintf(logged + used, sizeof logged - used, "%s,", value);
    }
  }
  expect_int(context, "parameters", zelt_get_params_new_numb(), (long long)n);

  /* Function info and parameter check. */
  char info[3];
  if (zelt_is_function_hooked(c->function, info) != info) {
    fail(context, "not hooked");
    return;
  }
  zelt_reset_logger_rce();
  zelt_param_check(info, NULL, zelt_get_params_flags(info));
  expect_int(context, "call code", info[0], c->code);
  expect_int(context, "RCE-logger mode", zelt_is_rce_logger_log_mode(), c->rce);

  /* Chain check on the request's flow, in a copy the check may change. */
  add_to_flow(info[0]);
  char checked[sizeof flow];
  memcpy(checked, flow, sizeof flow);
  chain_result result;
  zelt_check_chain(NULL, &result, 0, c->function, checked, strlen(checked), 0, c->group_key);
  expect_int(context, "result", result.result, c->result);
  expect_int(context, "recognizer", result.recognizer, c->recognizer);
  expect_int(context, "chain id", result.chain_id, c->chain_id);
  expect_int(context, "read-only open",
             zelt_check_open_read(c->function, NULL, result.recognizer, result.chain_id),
             c->open_read);

  /* The debug log of the call. */
  zelt_print_params_new(c->function, log_prefix);
  if (n > 0) expect_log_line("%s", logged);
  zelt_write_debug_log(log_prefix, 1, "%s flow %s verdict %d/%d/%d", c->function, flow,
                       result.result, result.recognizer, result.chain_id);
  expect_log_line("%s flow %s verdict %d/%d/%d", c->function, flow, c->result, c->recognizer,
                  c->chain_id);
  zelt_free_func_params_new();
}

static void ask_file_questions(const struct request *r) {
  for (size_t i = 0; i < MAX_ITEMS && r->files[i].path != NULL; ++i) {
    char buffer[PATH_SIZE];
    const char *path = site_path(r->files[i].path, buffer);
    char context[PATH_SIZE + 64];
    snprintf(context, sizeof context, "%s: %s", r->name, path);
    expect_int(context, "empty or missing", zelt_check_null_file_size(path), r->files[i].null_size);
    expect_int(context, "danger-marked inclusion", zelt_precheck_params_for_inclusion_rinit(path),
               r->files[i].marked);
  }
  for (size_t i = 0; i < MAX_ITEMS && r->fps[i].text != NULL; ++i) {
    const struct fp_answer *fp = &r->fps[i];
    char context[128];
    snprintf(context, sizeof context, "%s: false positive %s/%d", r->name, fp->text, fp->fallback);
    expect_int(context, "answer", zelt_check_fp(fp->text, (int)strlen(fp->text), fp->fallback),
               fp->expected);
  }
  for (size_t i = 0; i < MAX_ITEMS && r->whitelisted[i] != 0; ++i) {
    expect_int(r->name, "whitelisted", zelt_is_file_white_listed(r->whitelisted[i]), 1);
  }
  for (size_t i = 0; i < MAX_ITEMS && r->not_whitelisted[i] != 0; ++i) {
    expect_int(r->name, "not whitelisted", zelt_is_file_white_listed(r->not_whitelisted[i]), 0);
  }
}

static void run_request(const struct request *r) {
  capture_request_variables(r);
  char buffer[PATH_SIZE];
  zelt_set_cur_php_fname(site_path(r->script, buffer), NULL, 1);
  expect_text(r->name, "current script", zelt_get_cur_php_fname(), site_path(r->script, buffer));
  flow[0] = '\0';
  for (size_t i = 0; i < MAX_CALLS && r->calls[i].function != NULL; ++i) run_call(r, &r->calls[i]);
  ask_file_questions(r);
  zelt_clean_global_server();
  expect_int(r->name, "variables after the request", zelt_get_global_server()->count, 0);
  zelt_free_cur_php_fname();
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DB_WRITER DESCRIPTION.json\n", argv[0]);
    return 2;
  }
  set_up(argv[1], argv[2]);

  expect_int("load", "base directory", zelt_set_opts_base_dir(db_dir), 0);
  expect_int("load", "global copy", zelt_make_global_copy(NULL), ZELT_COPY_LOADED);
  expect_int("load", "database version", zelt_get_database_version(), 0);
  zelt_set_malware_directory_config(marks_dir);

  check_hooked_functions();
  for (size_t i = 0; i < sizeof requests / sizeof requests[0]; ++i) run_request(&requests[i]);
  check_log();

  zelt_free_queue();
  zelt_free_global_copy();
  zelt_set_malware_directory_config(NULL);
  zelt_set_opts_base_dir(NULL);
  remove_run_directory();

  if (failures != 0) {
    fprintf(stderr, "zelt_host_check: %d answers differ\n", failures);
    return 1;
  }
  printf("zelt_host_check: every answer as expected\n");
  return 0;
}
