/* A module without outside references, for the legacy format: one entry point, data that refers
   to itself, and uninitialised data. */
static int counters[8];
int standalone_total;
static const char* const names[] = {"zero", "one", "two"};
const char* const* standalone_names = names;

int standalone_entry(int index) {
    counters[index & 7]++;
    standalone_total += counters[index & 7];
    return standalone_names[index % 3][0] + standalone_total;
}
