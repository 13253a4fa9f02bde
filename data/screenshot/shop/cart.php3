<?php
/*
 * cart.php3 - the shop's cart page: the items a customer chose, their
 * prices and the summary line at the foot of the page.
 */

require("shop.inc");

/* The average price of the items in the cart, for the summary line. */
function average_price($items)
{
	$total = 0;
	for ($i = 0; $i < count($items); $i++) $total += $items[$i]["price"];
	return $total / count($items);
}

/* The summary line: the number of items and what they cost on average. */
function cart_summary($items)
{
	$count = count($items);
	$plural = $count == 1 ? "" : "s";
	$line = "$count item$plural";
	$line .= ", " . format_price(average_price($items)) . " on average";
	return $line;
}

/* One row of the cart's table. */
function cart_row($item)
{
	return "<tr><td>" . htmlspecialchars($item["name"]) . "</td>"
		. "<td>" . format_price($item["price"]) . "</td></tr>\n";
}

function show_cart($customer)
{
	$items = cart_items($customer);
	echo "<p>", cart_summary($items), "</p>\n";
	echo "<table>\n";
	for ($i = 0; $i < count($items); $i++) echo cart_row($items[$i]);
	echo "</table>\n";
}

$customer = current_customer();
if (!$customer) {
	header("Location: login.php3");
	exit;
}

page_header("Your cart");
echo "<h1>Your cart</h1>\n";

show_cart($customer);

page_footer();
?>
