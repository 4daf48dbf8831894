// What the harness set up for the tests, read from the environment it passes on.

function required(name) {
  const value = process.env[name];
  if (!value) {
    throw new Error(`${name} is not set: run the suite through tests/suites/e2e`);
  }
  return value;
}

export const e2e = {
  driverUrl: required("HK_E2E_DRIVER_URL"),
  binary: required("HK_E2E_BINARY"),
  root: required("HK_E2E_ROOT"),
  home: required("HOME"),
  downloads: required("HK_E2E_DOWNLOADS"),
  openedLog: required("HK_E2E_OPENED_LOG"),
  screenshots: required("HK_E2E_SCREENSHOTS"),
  dataDir: `${required("XDG_DATA_HOME")}/com.orrindale-v.hearthkin`,
};
