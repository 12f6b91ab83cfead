/* The floor of the command benchmark: a C program that does nothing. */
int main(void) { return 0; }
