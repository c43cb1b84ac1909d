-- The same small JSON body posted to one path again and again: the simulator
-- stores it as a file (replacing it each time); the reference server gets a
-- PUT of the body to one file (BENCH_METHOD=PUT, path in the URL).
wrk.method = os.getenv("BENCH_METHOD") or "POST"
wrk.body = '{"order":1234,"customer":"ada@example.com","lines":[{"sku":"A-1","qty":2},{"sku":"B-7","qty":1}]}'
wrk.headers["Content-Type"] = "application/json"
