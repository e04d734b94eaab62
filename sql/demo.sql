-- Demo routes, loaded by scripts/demo after sql/schema.sql.
-- The demo backend (nginx, started by scripts/demo) listens on a free port,
-- which scripts/demo writes in place of @BACKEND_PORT@.
-- Routes are reset on every run. The accounts are made by scripts/demo with
-- gateway-admin and keep their balances between runs.
USE thirdparty;

REPLACE INTO front_proxy (id, url, status, timeout, remark, server, price, pool_size) VALUES
  (9001, '/demo/free',             1, 30, 'free route',             'http://127.0.0.1:@BACKEND_PORT@', 0,  100),
  (9002, '/demo/priced',           1, 30, 'priced route, 10/call',  'http://127.0.0.1:@BACKEND_PORT@', 10, 100),
  (9003, '/demo/files/.*\\.json',  1, 30, 'pattern route',          'http://127.0.0.1:@BACKEND_PORT@', 0,  100),
  (9004, '/open/getAllbid/.*',     1, 30, 'bid list, rewritten',    'http://127.0.0.1:@BACKEND_PORT@/bid/list', 0, 100),
  (9005, '/open/getWinner',        1, 30, 'winner query, rewritten','http://127.0.0.1:@BACKEND_PORT@/bid/winner', 0, 100);

