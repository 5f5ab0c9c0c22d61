/* One constructor and one destructor: the module gets both tables and a frame table. */
int state;

__attribute__((constructor)) static void set_up(void) { state = 1; }

__attribute__((destructor)) static void tear_down(void) { state = 2; }

int read_state(void) { return state; }
