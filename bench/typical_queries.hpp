/*
 * Holds one fixed list of Cypher texts, built on first use and handed out by reference, so that
 * callers share the same strings in the same order. The texts mix reads, writes, an index
 * creation, a procedure call and a CSV load; nothing here runs them. Two take parameters, $name
 * and $city, which a caller that executes them has to supply.
 */
#pragma once

// The 20 typical queries that the Cypher benchmarks time, one list for all.

#include <string>
#include <vector>

namespace qav::bench {

inline const std::vector<std::string>& typicalQueries() {
  // A local static is initialized once, even when several threads make the first call together,
  // and lives until the program ends, so the returned reference stays valid. Adjacent literals
  // join into one query: the space before the closing quote separates the clauses, and only a
  // comma ends the entry.
  static const std::vector<std::string> queries = {
      "MATCH (n:Person) WHERE n.age > 30 RETURN n.name, n.age ORDER BY n.age DESC LIMIT 10",
      "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.name = $name RETURN b.name",
      "CREATE (n:Person {name: 'Alice', age: 30, tags: ['a', 'b']}) RETURN n",
      "MATCH (a {id: 1}), (b {id: 2}) CREATE (a)-[:KNOWS {since: 2020}]->(b)",
      "MERGE (c:City {name: $city}) ON CREATE SET c.created = timestamp() "
      "ON MATCH SET c.seen = c.seen + 1 RETURN c",
      "MATCH (n:Person) WITH n.city AS city, count(*) AS total WHERE total > 5 "
      "RETURN city, total ORDER BY total DESC",
      "UNWIND range(1, 100) AS i CREATE (:Item {i: i, sq: i * i})",
      "MATCH (n) OPTIONAL MATCH (n)-[r]->(m) RETURN n, count(r) AS degree",
      "MATCH (a:Person {name: 'A'}), (b:Person {name: 'B'}) "
      "RETURN length(shortestPath((a)-[*..6]-(b)))",
      "MATCH (n:Person) RETURN n.name, CASE WHEN n.age < 18 THEN 'minor' "
      "WHEN n.age < 65 THEN 'adult' ELSE 'senior' END AS grp",
      "MATCH (n:Person) WHERE n.name STARTS WITH 'A' AND NOT n.email IS NULL "
      "RETURN n {.name, .email}",
      "MATCH (n:Person) RETURN [x IN n.scores WHERE x > 50 | x * 2] AS high, "
      "reduce(s = 0, x IN n.scores | s + x) AS total",
      "MATCH (a:Person) RETURN a.name, [(a)-[:KNOWS]->(f) | f.name] AS friends",
      "MATCH (n:Person) WHERE any(t IN n.tags WHERE t = 'vip') SET n:Vip, n.flag = true",
      "MATCH (n:Temp) DETACH DELETE n",
      "CALL db.index.vector.queryNodes('emb', 5, [0.1, 0.2, 0.3]) YIELD node, score "
      "RETURN node.name, score",
      "LOAD CSV WITH HEADERS FROM 'file:///people.csv' AS row "
      "CREATE (:Person {name: row.name, age: toInteger(row.age)})",
      "CREATE INDEX person_name FOR (p:Person) ON (p.name)",
      "MATCH (n:Person) RETURN n.name AS name UNION MATCH (c:Company) RETURN c.name AS name",
      "FOREACH (x IN [1, 2, 3] | CREATE (:Num {v: x}))",
  };
  return queries;
}

}  // namespace qav::bench
