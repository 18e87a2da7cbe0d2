/*
 * Runs the six loaders in dependency order, then writes the derived sales files.
 */
#include "loading/loading.h"

void load_data(Loaded& d) {
  load_deflator(d);
  load_sales_data(d);
  load_firm_quarter_data(d);
  load_product_ads(d);
  load_cps(d);
  load_consumer_survey(d);
  write_sales_files(d);
}
